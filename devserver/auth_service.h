#pragma once

#include "database.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace zhixiu::devserver {

// A signed-in request: the account and the hash of the bearer token it came with.
struct Session
{
    Account account;
    QByteArray tokenHash;
};

enum class LoginRefusal { BadCredentials, Disabled };
enum class PasswordChange { Changed, WrongOldPassword, TooShort };

// Accounts, bearer tokens and one-time WebSocket tickets. Passwords are kept only as
// libsodium pwhash strings; tokens and tickets only as SHA-256 hashes of their text.
class AuthService
{
public:
    static constexpr int minimumPasswordLength = 8;

    AuthService(Database &db, qint64 ticketTtlMs);

    // Creates the account or gives an existing one the password and role. A changed password
    // ends the account's sessions.
    Account seedAccount(const QString &username, const QString &password, bool admin);
    std::optional<Account> findAccount(const QString &username);

    // The new bearer token, or why it was refused. The username is matched exactly.
    std::variant<QString, LoginRefusal> login(const QString &username, const QString &password);
    // The session of an "Authorization: Bearer <token>" header value.
    std::optional<Session> authenticate(const QByteArray &authorization);
    void logout(const Session &session);
    // On success every token and ticket of the account is revoked.
    PasswordChange changePassword(const Account &account, const QString &oldPassword,
                                  const QString &newPassword);

    // An administrator's reset: the new password, and every token and ticket of the account
    // revoked.
    void resetPassword(qint64 accountId, const QString &password);
    // Ends every session of the account: its tokens and its unused tickets.
    void revokeSessions(qint64 accountId);
    // An account that cannot sign in until an administrator resets its password (test data).
    Account insertAccountWithoutPassword(const QString &username);
    // Creates an account; nothing when the name is taken.
    std::optional<Account> createAccount(const QString &username, const QString &password);

    QString issueTicket(const Account &account);
    // The account of a WebSocket ticket; a ticket works once and only before it expires.
    std::optional<Account> consumeTicket(const QString &ticket);

private:
    QByteArray hashPassword(const QString &password) const;
    bool verifyPassword(const QByteArray &hash, const QString &password) const;

    Database &m_db;
    qint64 m_ticketTtlMs;
    // Checked against for unknown names, so they take as long as a wrong password.
    QByteArray m_decoyHash;
};

} // namespace zhixiu::devserver
