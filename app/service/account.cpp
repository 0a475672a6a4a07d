#include "service/account.h"

#include "service/chat_client.h"

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

bool isTrue(const json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

QCoro::Task<AccountIdentity> loadAccountIdentity(ChatClient &client)
{
    const json me = co_await client.request(QStringLiteral("/api/auth/me"));
    AccountIdentity identity;
    const auto name = me.find("username");
    if (name != me.end() && name->is_string())
        identity.username = QString::fromStdString(name->get<std::string>());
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
    const auto version = answer.find("version");
    if (version != answer.end() && version->is_number_integer())
        account.version = version->get<qint64>();
    co_return account;
}

QCoro::Task<ChatSession> loadChatSession(ChatClient &client)
{
    QCoro::Task<json> reading = client.request(QStringLiteral("/api/chat/session"));
    const json answer = co_await reading;
    co_return ChatSession::read(answer, ChatSession::AbsentDemo::Enabled);
}

} // namespace zhixiu
