#include "service/account.h"

#include "service/chat_client.h"
#include "service/errors.h"
#include "service/json_fields.h"

namespace zhixiu {

using json = nlohmann::ordered_json;

using json_fields::isTrue;

QCoro::Task<AccountIdentity> loadAccountIdentity(ChatClient &client)
{
    const json me = co_await client.request(QStringLiteral("/api/auth/me"));
    AccountIdentity identity;
    const auto name = me.find("username");
    if (name != me.end() && name->is_string()) {
        identity.username = QString::fromStdString(name->get<std::string>());
        identity.complete = true;
    }
    identity.development = isTrue(me, "development");
    identity.admin = isTrue(me, "admin");
    co_return identity;
}

bool AccountSettings::flag(const char *key) const
{
    return isTrue(settings, key);
}

QCoro::Task<AccountSettings> loadAccountSettings(ChatClient &client)
{
    const json answer = co_await client.request(QStringLiteral("/api/account/settings"));
    AccountSettings account;
    const auto settings = answer.find("settings");
    if (settings != answer.end() && settings->is_object())
        account.settings = *settings;
    const std::optional<qint64> version = json_fields::integerAt(answer, "version");
    if (version)
        account.version = *version;
    account.complete = settings != answer.end() && settings->is_object() && version;
    co_return account;
}

QCoro::Task<qint64> saveAccountSettings(ChatClient &client, qint64 version, json settings)
{
    json body = json::object();
    body["version"] = version;
    body["settings"] = std::move(settings);
    const json answer = co_await client.request(QStringLiteral("/api/account/settings"), body);
    const std::optional<qint64> next = json_fields::integerAt(answer, "version");
    if (!next)
        throw TransportError(QStringLiteral("服务返回了无法识别的内容"));
    co_return *next;
}

QCoro::Task<ChatSession> loadChatSession(ChatClient &client)
{
    QCoro::Task<json> reading = client.request(QStringLiteral("/api/chat/session"));
    const json answer = co_await reading;
    co_return ChatSession::read(answer, ChatSession::AbsentDemo::Enabled);
}

QCoro::Task<void> changeAccountPassword(ChatClient &client, QString oldPassword,
                                        QString newPassword)
{
    json body = json::object();
    body["old_password"] = oldPassword.toStdString();
    body["new_password"] = newPassword.toStdString();
    QCoro::Task<json> sending = client.request(QStringLiteral("/api/auth/password"), body);
    co_await sending;
}

} // namespace zhixiu
