#include "database.h"

#include <QSqlError>
#include <QSqlQuery>

namespace zhixiu::devserver {

namespace {

// readAccount() reads these six by position, 0 to 5, so both change together. Callers append their
// own columns after them: password_hash in credentials() and expires_at_ms in takeTicket() sit at
// 6, and one more account column would move both to 7.
const QString accountColumns = QStringLiteral(
    "accounts.id, accounts.username, accounts.admin, accounts.disabled, accounts.diagnostics,"
    " accounts.development");

// The query must stand on a row, that is, after next() returned true. SQLite has no boolean type;
// the flags are stored as 0 or 1 and toBool() turns them back.
Account readAccount(const QSqlQuery &query)
{
    return Account {query.value(0).toLongLong(), query.value(1).toString(),
                    query.value(2).toBool(),     query.value(3).toBool(),
                    query.value(4).toBool(),     query.value(5).toBool()};
}

} // namespace

Database::Database(const QString &file)
    : m_connectionName(QStringLiteral("zhixiu-devserver"))
{
    // Qt keeps connections by name and addDatabase() replaces one of the same name, so only one
    // Database may live at a time in the process.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(file.isEmpty() ? QStringLiteral(":memory:") : file);
    if (!m_db.open())
        throw DatabaseError("cannot open the database: " + m_db.lastError().text().toStdString());
    run(QStringLiteral("PRAGMA foreign_keys = ON"));
    // Write-ahead logging needs a file, and the mode cannot change to it inside a transaction, so
    // this too comes before the schema.
    if (!file.isEmpty())
        run(QStringLiteral("PRAGMA journal_mode = WAL"));
    createSchema();
}

Database::~Database()
{
    m_db.close();
    // removeDatabase() wants no handle left on the connection, so the member first gives up its
    // own. Queries returned by run() must be gone by now as well.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

// The result stands before its first row, so readers call next() first. Values fill the ?
// placeholders from left to right, and a count that differs from theirs makes exec() fail.
QSqlQuery Database::run(const QString &sql, const QVariantList &values)
{
    QSqlQuery query(m_db);
    if (!query.prepare(sql))
        throw DatabaseError("cannot prepare '" + sql.toStdString()
                            + "': " + query.lastError().text().toStdString());
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        throw DatabaseError("cannot run '" + sql.toStdString()
                            + "': " + query.lastError().text().toStdString());
    return query;
}

void Database::createSchema()
{
    // CREATE ... IF NOT EXISTS keeps an existing --data folder usable; later tables are added
    // the same way.
    const QString statements[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                       " id INTEGER PRIMARY KEY,"
                       " username TEXT NOT NULL UNIQUE,"
                       " password_hash TEXT NOT NULL,"
                       " admin INTEGER NOT NULL DEFAULT 0,"
                       " disabled INTEGER NOT NULL DEFAULT 0,"
                       " diagnostics INTEGER NOT NULL DEFAULT 0,"
                       " development INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS tokens ("
                       " token_hash BLOB PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " created_at_ms INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS tokens_account ON tokens(account_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS ws_tickets ("
                       " ticket_hash BLOB PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " expires_at_ms INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS diagnostic_entries ("
                       " id INTEGER PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " session TEXT NOT NULL,"
                       " entry_id TEXT NOT NULL,"
                       " at REAL NOT NULL,"
                       " data TEXT NOT NULL,"
                       " UNIQUE (account_id, entry_id))"),
    };
    // SQLite's schema changes are transactional: a failure halfway leaves the tables as they were
    // before this start.
    transaction([&] {
        for (const QString &statement : statements)
            run(statement);
        // A data folder from before development accounts lacks the column.
        QSqlQuery columns = run(QStringLiteral("SELECT 1 FROM pragma_table_info('accounts')"
                                               " WHERE name = 'development'"));
        // SQLite has no ADD COLUMN IF NOT EXISTS, hence the look first. A fresh database got the
        // column from CREATE TABLE above, and adding it again would fail. The default gives
        // existing accounts 0, which NOT NULL requires.
        if (!columns.next())
            run(QStringLiteral(
                "ALTER TABLE accounts ADD COLUMN development INTEGER NOT NULL DEFAULT 0"));
    });
}

void Database::begin()
{
    if (m_transactionDepth == 0 && !m_db.transaction())
        throw DatabaseError("cannot begin a transaction: " + m_db.lastError().text().toStdString());
    // Counted only once SQLite has begun, so a failed begin leaves the depth at 0; transaction()
    // has not made its guard by then and no rollback follows.
    ++m_transactionDepth;
}

void Database::commit()
{
    // Only the outermost level commits: with one nested call the depth goes from 2 to 1 without
    // touching SQLite, then from 1 to 0 and commits.
    --m_transactionDepth;
    if (m_transactionDepth == 0 && !m_db.commit()) {
        // transaction() disarms its guard before commit(), so a failed commit has to roll back
        // here, or the open transaction could block the next begin. The error text is copied first
        // because rollback() may replace lastError().
        const std::string error = m_db.lastError().text().toStdString();
        m_db.rollback();
        throw DatabaseError("cannot commit: " + error);
    }
}

void Database::rollback()
{
    // An inner failure propagates to the outermost level, which undoes everything.
    --m_transactionDepth;
    // Going from 2 to 1 undoes nothing, so outer work must let an inner exception pass; if it
    // caught one, its own commit would keep the inner writes.
    if (m_transactionDepth == 0)
        m_db.rollback();
}

// Disabled accounts come back too, with their flag set for the caller to check. The name must
// match exactly, case included.
std::optional<Credentials> Database::credentials(const QString &username)
{
    QSqlQuery query = run(QStringLiteral("SELECT ") + accountColumns
                              + QStringLiteral(", accounts.password_hash FROM accounts"
                                               " WHERE accounts.username = ?"),
                          {username});
    if (!query.next())
        return std::nullopt;
    return Credentials {readAccount(query), query.value(6).toString().toLatin1()};
}

std::optional<Account> Database::account(qint64 id)
{
    QSqlQuery query = run(QStringLiteral("SELECT ") + accountColumns
                              + QStringLiteral(" FROM accounts WHERE accounts.id = ?"),
                          {id});
    if (!query.next())
        return std::nullopt;
    return readAccount(query);
}

QStringList Database::usernames()
{
    QSqlQuery query = run(QStringLiteral("SELECT username FROM accounts"), {});
    QStringList names;
    while (query.next())
        names.append(query.value(0).toString());
    return names;
}

qint64 Database::insertAccount(const QString &username, const QByteArray &passwordHash, bool admin)
{
    // The hash is bound as a string because a QByteArray would be stored as a blob; credentials()
    // turns it back with toLatin1(). A username already present breaks UNIQUE and throws
    // DatabaseError.
    const QSqlQuery query = run(
        QStringLiteral("INSERT INTO accounts (username, password_hash, admin) VALUES (?, ?, ?)"),
        {username, QString::fromLatin1(passwordHash), int(admin)});
    return query.lastInsertId().toLongLong();
}

// Stored tokens stay; ending them is a separate deleteTokens(). As with the setters below, an
// unknown id changes no row and raises no error.
void Database::setPasswordHash(qint64 accountId, const QByteArray &passwordHash)
{
    run(QStringLiteral("UPDATE accounts SET password_hash = ? WHERE id = ?"),
        {QString::fromLatin1(passwordHash), accountId});
}

void Database::setAdmin(qint64 accountId, bool admin)
{
    run(QStringLiteral("UPDATE accounts SET admin = ? WHERE id = ?"), {int(admin), accountId});
}

// No token is deleted here. accountByToken() and takeTicket() look at the flag on each call, so it
// works at once, and enabling the account again revives its remaining tokens.
void Database::setDisabled(qint64 accountId, bool disabled)
{
    run(QStringLiteral("UPDATE accounts SET disabled = ? WHERE id = ?"),
        {int(disabled), accountId});
}

void Database::setDiagnostics(qint64 accountId, bool diagnostics)
{
    run(QStringLiteral("UPDATE accounts SET diagnostics = ? WHERE id = ?"),
        {int(diagnostics), accountId});
}

void Database::setDevelopment(qint64 accountId, bool development)
{
    run(QStringLiteral("UPDATE accounts SET development = ? WHERE id = ?"),
        {int(development), accountId});
}

// The hash is bound as a blob, and lookups must pass a QByteArray too, since SQLite holds a blob
// and a text of the same bytes to be different.
void Database::insertToken(const QByteArray &tokenHash, qint64 accountId, qint64 createdAtMs)
{
    run(QStringLiteral(
            "INSERT INTO tokens (token_hash, account_id, created_at_ms) VALUES (?, ?, ?)"),
        {tokenHash, accountId, createdAtMs});
}

std::optional<Account> Database::accountByToken(const QByteArray &tokenHash)
{
    QSqlQuery query = run(QStringLiteral("SELECT ") + accountColumns
                              + QStringLiteral(" FROM tokens JOIN accounts"
                                               " ON accounts.id = tokens.account_id"
                                               " WHERE tokens.token_hash = ?"
                                               " AND accounts.disabled = 0"),
                          {tokenHash});
    if (!query.next())
        return std::nullopt;
    return readAccount(query);
}

void Database::deleteToken(const QByteArray &tokenHash)
{
    run(QStringLiteral("DELETE FROM tokens WHERE token_hash = ?"), {tokenHash});
}

void Database::deleteTokens(qint64 accountId)
{
    run(QStringLiteral("DELETE FROM tokens WHERE account_id = ?"), {accountId});
}

void Database::insertTicket(const QByteArray &ticketHash, qint64 accountId, qint64 expiresAtMs)
{
    run(QStringLiteral(
            "INSERT INTO ws_tickets (ticket_hash, account_id, expires_at_ms) VALUES (?, ?, ?)"),
        {ticketHash, accountId, expiresAtMs});
}

std::optional<Account> Database::takeTicket(const QByteArray &ticketHash, qint64 nowMs)
{
    // Finding and deleting share one transaction, so a ticket serves once. Returning nothing is a
    // normal end that still commits: an expired ticket or one of a disabled account is used up as
    // well.
    return transaction([&]() -> std::optional<Account> {
        QSqlQuery query = run(QStringLiteral("SELECT ") + accountColumns
                                  + QStringLiteral(", ws_tickets.expires_at_ms"
                                                   " FROM ws_tickets JOIN accounts"
                                                   " ON accounts.id = ws_tickets.account_id"
                                                   " WHERE ws_tickets.ticket_hash = ?"),
                              {ticketHash});
        if (!query.next())
            return std::nullopt;
        const Account account = readAccount(query);
        const qint64 expiresAt = query.value(6).toLongLong();
        // Ends the SELECT, which has fetched one row and would otherwise stay active during the
        // DELETE and the commit.
        query.finish();
        run(QStringLiteral("DELETE FROM ws_tickets WHERE ticket_hash = ?"), {ticketHash});
        // The expiry moment itself is too late: a ticket expiring at 5000 works at 4999 but not at
        // 5000. deleteExpiredTickets() draws the same line with <=.
        if (nowMs >= expiresAt || account.disabled)
            return std::nullopt;
        return account;
    });
}

void Database::deleteExpiredTickets(qint64 nowMs)
{
    run(QStringLiteral("DELETE FROM ws_tickets WHERE expires_at_ms <= ?"), {nowMs});
}

void Database::deleteTickets(qint64 accountId)
{
    run(QStringLiteral("DELETE FROM ws_tickets WHERE account_id = ?"), {accountId});
}

void Database::insertDiagnosticEntries(qint64 accountId,
                                       const std::vector<DiagnosticEntry> &entries)
{
    transaction([&] {
        // OR IGNORE skips an entry whose id the account already has, so the first version stays
        // and a batch can be sent again. It does not cover foreign keys: an unknown account throws
        // and the whole batch is undone.
        for (const DiagnosticEntry &entry : entries)
            run(QStringLiteral("INSERT OR IGNORE INTO diagnostic_entries"
                               " (account_id, session, entry_id, at, data) VALUES (?, ?, ?, ?, ?)"),
                {accountId, entry.session, entry.id, entry.at, QString::fromUtf8(entry.data)});
    });
}

std::vector<DiagnosticEntry> Database::diagnosticEntries(qint64 accountId)
{
    // Ordered by row id, thus in the order of storing, not by the entries' own "at".
    QSqlQuery query
        = run(QStringLiteral("SELECT session, entry_id, at, data FROM diagnostic_entries"
                             " WHERE account_id = ? ORDER BY id"),
              {accountId});
    std::vector<DiagnosticEntry> entries;
    while (query.next())
        entries.push_back(DiagnosticEntry {query.value(0).toString(), query.value(1).toString(),
                                           query.value(2).toDouble(),
                                           query.value(3).toString().toUtf8()});
    return entries;
}

} // namespace zhixiu::devserver
