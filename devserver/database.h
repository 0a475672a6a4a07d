#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

class QSqlQuery;

namespace zhixiu::devserver {

// A statement SQLite refused; the server answers 500 and logs what().
class DatabaseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Account
{
    qint64 id = 0;
    QString username;
    bool admin = false;
    bool disabled = false;
    bool diagnostics = false;
    // A development account of the service: "/api/auth/me" says so.
    bool development = false;
};

struct Credentials
{
    Account account;
    QByteArray passwordHash;
};

struct DiagnosticEntry
{
    QString session;
    QString id;
    double at = 0;
    // The entry's "data" object as compact JSON text.
    QByteArray data;
};

// The server's SQLite storage. Every statement is prepared with bound values; values never
// become part of SQL text.
class Database
{
public:
    // An empty file name keeps everything in memory for the life of the process.
    explicit Database(const QString &file);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Runs work inside one transaction and rolls back when it throws. Nested calls join the
    // outer transaction.
    template<typename Work> auto transaction(Work &&work)
    {
        begin();
        RollbackGuard guard {this};
        if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
            work();
            guard.armed = false;
            commit();
        } else {
            auto result = work();
            guard.armed = false;
            commit();
            return result;
        }
    }

    std::optional<Credentials> credentials(const QString &username);
    std::optional<Account> account(qint64 id);
    QStringList usernames();
    qint64 insertAccount(const QString &username, const QByteArray &passwordHash, bool admin);
    void setPasswordHash(qint64 accountId, const QByteArray &passwordHash);
    void setAdmin(qint64 accountId, bool admin);
    void setDisabled(qint64 accountId, bool disabled);
    void setDiagnostics(qint64 accountId, bool diagnostics);
    void setDevelopment(qint64 accountId, bool development);

    void insertToken(const QByteArray &tokenHash, qint64 accountId, qint64 createdAtMs);
    // The enabled account a token belongs to.
    std::optional<Account> accountByToken(const QByteArray &tokenHash);
    void deleteToken(const QByteArray &tokenHash);
    void deleteTokens(qint64 accountId);

    void insertTicket(const QByteArray &ticketHash, qint64 accountId, qint64 expiresAtMs);
    // Removes the ticket; gives its enabled account when it had not expired at nowMs.
    std::optional<Account> takeTicket(const QByteArray &ticketHash, qint64 nowMs);
    void deleteExpiredTickets(qint64 nowMs);
    void deleteTickets(qint64 accountId);

    // Entries already stored for the account under the same id are kept once.
    void insertDiagnosticEntries(qint64 accountId, const std::vector<DiagnosticEntry> &entries);
    std::vector<DiagnosticEntry> diagnosticEntries(qint64 accountId);

    // Prepares sql and runs it with values bound in order. The storage classes of the other
    // areas keep their statements beside their code and run them through here.
    QSqlQuery run(const QString &sql, const QVariantList &values = {});

private:
    struct RollbackGuard
    {
        Database *db;
        bool armed = true;
        ~RollbackGuard()
        {
            if (armed)
                db->rollback();
        }
    };

    void createSchema();
    void begin();
    void commit();
    void rollback();

    QString m_connectionName;
    QSqlDatabase m_db;
    int m_transactionDepth = 0;
};

} // namespace zhixiu::devserver
