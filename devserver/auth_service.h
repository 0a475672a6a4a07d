#pragma once

#include "database.h"

#include <QByteArray>
#include <QString>

#include <mutex>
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
enum class PasswordChange { Changed, WrongOldPassword };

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

    // Password hashes are slow on purpose: these two run on worker threads, off the event loop.
    static QByteArray hashPassword(const QString &password);
    static bool verifyPassword(const QByteArray &hash, const QString &password);

    // A login in two steps. The hash of the account named exactly so (nothing for an unknown
    // name) ...
    std::optional<QByteArray> passwordHash(const QString &username);
    // ... is checked off the event loop, unknown names against a decoy so that they take as
    // long as a wrong password ...
    bool passwordMatches(const std::optional<QByteArray> &hash, const QString &password);
    // ... and the new bearer token, or why it was refused. A password changed meanwhile refuses.
    std::variant<QString, LoginRefusal> finishLogin(const QString &username,
                                                    const QByteArray &checkedHash, bool matches);
    // The session of an "Authorization: Bearer <token>" header value.
    std::optional<Session> authenticate(const QByteArray &authorization);
    void logout(const Session &session);
    // A change of the account's own password: the old one was checked against checkedHash
    // and newHash made off the event loop (nothing when the old one was wrong). On success
    // every token and ticket of the account is revoked.
    PasswordChange finishPasswordChange(const Account &account, const QByteArray &checkedHash,
                                        const std::optional<QByteArray> &newHash);

    // An administrator's reset: the new password hash, and every token and ticket of the
    // account revoked.
    void resetPassword(qint64 accountId, const QByteArray &hash);
    // Ends every session of the account: its tokens and its unused tickets.
    void revokeSessions(qint64 accountId);
    // An account that cannot sign in until an administrator resets its password (test data).
    Account insertAccountWithoutPassword(const QString &username);
    // Whether a new account may be named so: no control, format or white-space character.
    static bool usableName(const QString &username);
    // Whether the name, or one that reads the same (equal after width and case folding), is
    // an existing account's.
    bool nameTaken(const QString &username);
    // Creates an account with a password hash; nothing when the name is taken.
    std::optional<Account> createAccount(const QString &username, const QByteArray &hash);

    QString issueTicket(const Account &account);
    // The account of a WebSocket ticket; a ticket works once and only before it expires.
    std::optional<Account> consumeTicket(const QString &ticket);

private:
    Database &m_db;
    qint64 m_ticketTtlMs;
    // Checked against for unknown names; made once, on the first worker thread that needs it.
    std::once_flag m_decoyMade;
    QByteArray m_decoyHash;
};

} // namespace zhixiu::devserver
