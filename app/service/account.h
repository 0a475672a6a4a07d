#pragma once

#include "service/chat_session.h"

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

namespace zhixiu {

class ChatClient;

// Who is signed in, from "/api/auth/me".
struct AccountIdentity
{
    QString username;
    // A development account of the service.
    bool development = false;
    bool admin = false;
};

QCoro::Task<AccountIdentity> loadAccountIdentity(ChatClient &client);

// The account's own settings record from "/api/account/settings", with the version a save
// must name.
struct AccountSettings
{
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    qint64 version = 0;

    // Whether the boolean setting `key` is true; anything else counts as false.
    bool flag(const char *key) const;
};

QCoro::Task<AccountSettings> loadAccountSettings(ChatClient &client);

// The conversation's session from "/api/chat/session".
QCoro::Task<ChatSession> loadChatSession(ChatClient &client);

} // namespace zhixiu
