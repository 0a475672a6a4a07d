#include "account_api.h"

#include "account_storage.h"
#include "api_server.h"
#include "conversation.h"

namespace zhixiu::devserver {

namespace {

// The record's own keys and the most code points their texts may hold; other keys are kept
// as they come.
struct TextKey
{
    const char *key;
    qsizetype limit;
};
constexpr TextKey textKeys[]
    = {{"name", 24},  {"about", 300}, {"instructions", 2000}, {"gender", 32},
       {"style", 32}, {"length", 32}, {"timezone", 64}};
constexpr const char *flagKeys[] = {"memory", "proactive", "quiet", "dark"};
constexpr const char *minuteKeys[] = {"quietStart", "quietEnd"};

void checkSettingsRecord(const Json &settings)
{
    const auto refuse = [](const char *key) {
        throw ApiError(400, QStringLiteral("设置项 %1 的类型或长度不正确").arg(QLatin1String(key)));
    };
    for (const TextKey &text : textKeys) {
        const auto it = settings.find(text.key);
        if (it == settings.end())
            continue;
        if (!it->is_string()
            || QString::fromStdString(it->get<std::string>()).toUcs4().size() > text.limit)
            refuse(text.key);
    }
    for (const char *key : flagKeys) {
        const auto it = settings.find(key);
        if (it != settings.end() && !it->is_boolean())
            refuse(key);
    }
    for (const char *key : minuteKeys) {
        const auto it = settings.find(key);
        if (it != settings.end() && !it->is_number_integer())
            refuse(key);
    }
}

} // namespace

Json saveSettings(AccountStorage &accounts, qint64 accountId, const Json &body)
{
    const qint64 version = integerMember(body, "version");
    const auto settings = body.find("settings");
    if (settings == body.end() || !settings->is_object())
        throw ApiError(400, QStringLiteral("字段 settings 缺失或类型不正确"));
    checkSettingsRecord(*settings);
    const std::optional<qint64> next = accounts.saveSettings(accountId, version, *settings);
    if (!next)
        throw ApiError(409, QStringLiteral("设置已在其他地方更新，请重新打开设置后再保存。"));
    return Json {{"version", *next}, {"settings", *settings}};
}

void registerAccountApi(ApiServer &server, AccountStorage &accounts, Conversation &conversation)
{
    using Method = ApiServer::Method;

    server.route(Method::Get, QStringLiteral("/api/account/settings"), Access::Bearer,
                 [&accounts](ApiRequest &request) -> Reply {
                     const StoredSettings stored = accounts.settings(request.account().id);
                     return Json {{"version", stored.version}, {"settings", stored.settings}};
                 });

    server.route(Method::Post, QStringLiteral("/api/account/settings"), Access::Bearer,
                 [&accounts](ApiRequest &request) -> Reply {
                     return saveSettings(accounts, request.account().id, request.jsonObject());
                 });

    server.route(Method::Get, QStringLiteral("/api/account/message-quota"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     return conversation.messageQuota(request.account().id);
                 });
}

void registerAccountTestRoutes(ApiServer &server, AccountStorage &accounts)
{
    server.route(ApiServer::Method::Post, QStringLiteral("/api/test/settings"), Access::Bearer,
                 [&accounts](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const auto settings = body.find("settings");
                     if (settings == body.end() || !settings->is_object())
                         throw ApiError(400, QStringLiteral("字段 settings 缺失或类型不正确"));
                     const qint64 accountId = request.account().id;
                     const std::optional<qint64> next = accounts.saveSettings(
                         accountId, accounts.settings(accountId).version, *settings);
                     return Json {{"version", next.value_or(0)}};
                 });
}

} // namespace zhixiu::devserver
