#include "account_api.h"

#include "account_storage.h"
#include "api_server.h"
#include "conversation.h"

namespace zhixiu::devserver {

Json saveSettings(AccountStorage &accounts, qint64 accountId, const Json &body)
{
    const qint64 version = integerMember(body, "version");
    const auto settings = body.find("settings");
    if (settings == body.end() || !settings->is_object())
        throw ApiError(400, QStringLiteral("字段 settings 缺失或类型不正确"));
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

} // namespace zhixiu::devserver
