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
    // "username" was a text; a screen that cannot do without it treats anything else as a
    // failed lookup.
    bool complete = false;
};

QCoro::Task<AccountIdentity> loadAccountIdentity(ChatClient &client);

// The account's own settings record from "/api/account/settings", with the version a save
// must name.
struct AccountSettings
{
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    qint64 version = 0;
    // "version" was an integer and "settings" an object; without them a save cannot be based
    // on what was read.
    bool complete = false;

    // Whether the boolean setting `key` is true; anything else counts as false.
    bool flag(const char *key) const;
};

QCoro::Task<AccountSettings> loadAccountSettings(ChatClient &client);

// Stores `settings` as the record that follows `version`; resolves to the next version. A
// record saved elsewhere since `version` is refused by the service with its own text.
QCoro::Task<qint64> saveAccountSettings(ChatClient &client, qint64 version,
                                        nlohmann::ordered_json settings);

// The conversation's session from "/api/chat/session".
QCoro::Task<ChatSession> loadChatSession(ChatClient &client);

// Changes the signed-in account's password. The service then revokes every token of the
// account, this one too.
QCoro::Task<void> changeAccountPassword(ChatClient &client, QString oldPassword,
                                        QString newPassword);

} // namespace zhixiu
