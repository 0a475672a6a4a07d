#include "auth_service.h"

#include "secrets.h"

#include <QDateTime>

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace zhixiu::devserver {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The form that "ROOT", "ｒｏｏｔ" and "root" share.
QString folded(const QString &name)
{
    return name.normalized(QString::NormalizationForm_KC)
        .toCaseFolded()
        .normalized(QString::NormalizationForm_KC);
}

} // namespace

AuthService::AuthService(Database &db, qint64 ticketTtlMs)
    : m_db(db)
    , m_ticketTtlMs(ticketTtlMs)
{ }

QByteArray AuthService::hashPassword(const QString &password)
{
    const QByteArray bytes = password.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, bytes.constData(), static_cast<unsigned long long>(bytes.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return QByteArray(hash);
}

bool AuthService::verifyPassword(const QByteArray &hash, const QString &password)
{
    const QByteArray bytes = password.toUtf8();
    return crypto_pwhash_str_verify(hash.constData(), bytes.constData(),
                                    static_cast<unsigned long long>(bytes.size()))
        == 0;
}

// Can be repeated at will: it creates the account or brings an existing one to the given password
// and admin flag. If the password already matches, the sessions survive.
Account AuthService::seedAccount(const QString &username, const QString &password, bool admin)
{
    const std::optional<Credentials> existing = m_db.credentials(username);
    if (!existing) {
        const qint64 id = m_db.insertAccount(username, hashPassword(password), admin);
        return Account {id, username, admin, false, false, false};
    }
    Account account = existing->account;
    m_db.transaction([&] {
        if (!verifyPassword(existing->passwordHash, password)) {
            m_db.setPasswordHash(account.id, hashPassword(password));
            revokeSessions(account.id);
        }
        m_db.setAdmin(account.id, admin);
    });
    // The copy was read before the update, so its flag is adjusted by hand.
    account.admin = admin;
    return account;
}

std::optional<Account> AuthService::findAccount(const QString &username)
{
    const std::optional<Credentials> credentials = m_db.credentials(username);
    if (!credentials)
        return std::nullopt;
    return credentials->account;
}

std::optional<QByteArray> AuthService::passwordHash(const QString &username)
{
    const std::optional<Credentials> credentials = m_db.credentials(username);
    if (!credentials)
        return std::nullopt;
    return credentials->passwordHash;
}

bool AuthService::passwordMatches(const std::optional<QByteArray> &hash, const QString &password)
{
    if (hash)
        return verifyPassword(*hash, password);
    std::call_once(m_decoyMade, [this] { m_decoyHash = hashPassword(randomToken()); });
    verifyPassword(m_decoyHash, password);
    return false;
}

std::variant<QString, LoginRefusal>
AuthService::finishLogin(const QString &username, const QByteArray &checkedHash, bool matches)
{
    const std::optional<Credentials> credentials = m_db.credentials(username);
    if (!matches || !credentials || credentials->passwordHash != checkedHash)
        return LoginRefusal::BadCredentials;
    // Only someone who knows the password learns that the account is switched off.
    if (credentials->account.disabled)
        return LoginRefusal::Disabled;
    const QString token = randomToken();
    m_db.insertToken(secretHash(token), credentials->account.id, nowMs());
    return token;
}

std::optional<Session> AuthService::authenticate(const QByteArray &authorization)
{
    const QByteArray value = authorization.trimmed();
    const qsizetype space = value.indexOf(' ');
    // "Bearer abc" has its blank at 6, and the scheme is compared in any case. A header without a
    // blank gives -1 and no session.
    if (space <= 0 || value.left(space).toLower() != "bearer")
        return std::nullopt;
    const QByteArray token = value.mid(space + 1).trimmed();
    if (token.isEmpty())
        return std::nullopt;
    const QByteArray hash = secretHash(QString::fromLatin1(token));
    const std::optional<Account> account = m_db.accountByToken(hash);
    if (!account)
        return std::nullopt;
    // The session carries the hash, so logout() can delete the row without knowing the token.
    return Session {*account, hash};
}

void AuthService::logout(const Session &session)
{
    m_db.deleteToken(session.tokenHash);
}

PasswordChange AuthService::finishPasswordChange(const Account &account,
                                                 const QByteArray &checkedHash,
                                                 const std::optional<QByteArray> &newHash)
{
    const std::optional<Credentials> credentials = m_db.credentials(account.username);
    if (!newHash || !credentials || credentials->passwordHash != checkedHash)
        return PasswordChange::WrongOldPassword;
    resetPassword(account.id, *newHash);
    return PasswordChange::Changed;
}

void AuthService::resetPassword(qint64 accountId, const QByteArray &hash)
{
    m_db.transaction([&] {
        m_db.setPasswordHash(accountId, hash);
        revokeSessions(accountId);
    });
}

// Also called inside the transactions of the password changes, so Database::transaction() has to
// accept nested calls.
void AuthService::revokeSessions(qint64 accountId)
{
    m_db.transaction([&] {
        m_db.deleteTokens(accountId);
        m_db.deleteTickets(accountId);
    });
}

// Nobody can sign in to such an account until a real hash is set, for instance by resetPassword().
Account AuthService::insertAccountWithoutPassword(const QString &username)
{
    // No pwhash string has this form, so no password verifies against it.
    const qint64 id = m_db.insertAccount(username, QByteArrayLiteral("-"), false);
    return Account {id, username, false, false, false, false};
}

bool AuthService::usableName(const QString &username)
{
    const QList<uint> codePoints = username.toUcs4();
    return std::none_of(codePoints.begin(), codePoints.end(), [](uint c) {
        switch (QChar::category(char32_t(c))) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return QChar::isSpace(char32_t(c));
        }
    });
}

bool AuthService::nameTaken(const QString &username)
{
    const QString key = folded(username);
    const QStringList names = m_db.usernames();
    return std::any_of(names.begin(), names.end(),
                       [&key](const QString &name) { return folded(name) == key; });
}

std::optional<Account> AuthService::createAccount(const QString &username, const QByteArray &hash)
{
    if (nameTaken(username))
        return std::nullopt;
    const qint64 id = m_db.insertAccount(username, hash, false);
    return Account {id, username, false, false, false, false};
}

QString AuthService::issueTicket(const Account &account)
{
    const qint64 now = nowMs();
    const QString ticket = randomToken();
    m_db.transaction([&] {
        // Each issue clears out expired tickets first. One clock reading serves both steps: with
        // now = 1000 and a lifetime of 30000, the new ticket expires at 31000.
        m_db.deleteExpiredTickets(now);
        m_db.insertTicket(secretHash(ticket), account.id, now + m_ticketTtlMs);
    });
    return ticket;
}

std::optional<Account> AuthService::consumeTicket(const QString &ticket)
{
    if (ticket.isEmpty())
        return std::nullopt;
    // The ticket is looked up by hash, and the current time goes along to be held against the
    // stored expiry.
    return m_db.takeTicket(secretHash(ticket), nowMs());
}

} // namespace zhixiu::devserver
