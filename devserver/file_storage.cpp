/*
 * Keeps uploaded files and download tickets in two tables of the shared database, which the
 * constructor creates if needed. File metadata and contents are read separately: file() checks the
 * owner, bytes() does not, so callers go through file() first. A ticket is stored under its hash,
 * with the account and file it was issued for, and is deleted by the first attempt to use it.
 */
#include "file_storage.h"

#include "database.h"

#include <QSqlQuery>

namespace zhixiu::devserver {

FileStorage::FileStorage(Database &db)
    : m_db(db)
{
    // An existing table is left as it is, so a column changed here does not reach a database made
    // earlier. The cascades tie tickets to their file and both to the account.
    const QString statements[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS chat_files ("
                       " id TEXT PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " filename TEXT NOT NULL,"
                       " mime TEXT NOT NULL,"
                       " size INTEGER NOT NULL,"
                       " bytes BLOB NOT NULL,"
                       " created_at_ms INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS download_tickets ("
                       " ticket_hash BLOB PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " file_id TEXT NOT NULL REFERENCES chat_files(id) ON DELETE CASCADE,"
                       " expires_at_ms INTEGER NOT NULL)"),
    };
    m_db.transaction([&] {
        for (const QString &statement : statements)
            m_db.run(statement);
    });
}

// The size is stored as given, not measured, so file.size must match the bytes. The id is the
// primary key and has to be new.
void FileStorage::insertFile(const StoredFile &file, qint64 accountId, const QByteArray &bytes,
                             qint64 createdAtMs)
{
    m_db.run(QStringLiteral("INSERT INTO chat_files"
                            " (id, account_id, filename, mime, size, bytes, created_at_ms)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?)"),
             // A null array would be bound as NULL; an empty file is a blob of no bytes.
             {file.id, accountId, file.filename, file.mime, file.size,
              bytes.isNull() ? QByteArray("") : bytes, createdAtMs});
}

// Another account's file gives the same empty result as an unknown id, so a caller cannot tell the
// two apart.
std::optional<StoredFile> FileStorage::file(qint64 accountId, const QString &id)
{
    QSqlQuery query = m_db.run(QStringLiteral("SELECT filename, mime, size FROM chat_files"
                                              " WHERE account_id = ? AND id = ?"),
                               {accountId, id});
    if (!query.next())
        return std::nullopt;
    return StoredFile {id, query.value(0).toString(), query.value(1).toString(),
                       query.value(2).toLongLong()};
}

// An unknown id and an empty file both give an empty array.
QByteArray FileStorage::bytes(const QString &id)
{
    QSqlQuery query = m_db.run(QStringLiteral("SELECT bytes FROM chat_files WHERE id = ?"), {id});
    return query.next() ? query.value(0).toByteArray() : QByteArray();
}

void FileStorage::insertTicket(const QByteArray &ticketHash, qint64 accountId,
                               const QString &fileId, qint64 nowMs, qint64 expiresAtMs)
{
    m_db.transaction([&] {
        // Uses the same bound as takeTicket: a ticket that expires at 5000 is dropped when nowMs
        // is 5000.
        m_db.run(QStringLiteral("DELETE FROM download_tickets WHERE expires_at_ms <= ?"), {nowMs});
        m_db.run(QStringLiteral("INSERT INTO download_tickets"
                                " (ticket_hash, account_id, file_id, expires_at_ms)"
                                " VALUES (?, ?, ?, ?)"),
                 {ticketHash, accountId, fileId, expiresAtMs});
    });
}

std::optional<qint64> FileStorage::takeTicket(const QByteArray &ticketHash, const QString &fileId,
                                              qint64 nowMs)
{
    return m_db.transaction([&]() -> std::optional<qint64> {
        QSqlQuery query = m_db.run(
            QStringLiteral("SELECT download_tickets.account_id, download_tickets.file_id,"
                           " download_tickets.expires_at_ms, accounts.disabled"
                           " FROM download_tickets JOIN accounts"
                           " ON accounts.id = download_tickets.account_id"
                           " WHERE download_tickets.ticket_hash = ?"),
            {ticketHash});
        if (!query.next())
            return std::nullopt;
        const qint64 accountId = query.value(0).toLongLong();
        const QString ticketFile = query.value(1).toString();
        const qint64 expiresAt = query.value(2).toLongLong();
        const bool disabled = query.value(3).toBool();
        // Ends the SELECT before the DELETE works on the same table. The columns are copied out
        // above because they cannot be read after this.
        query.finish();
        // Comes before the checks, so a ticket shown for the wrong file or too late is used up as
        // well.
        m_db.run(QStringLiteral("DELETE FROM download_tickets WHERE ticket_hash = ?"),
                 {ticketHash});
        // The expiry is exclusive: with expiresAt 1000, a ticket still works at 999 and fails at
        // 1000.
        if (ticketFile != fileId || nowMs >= expiresAt || disabled)
            return std::nullopt;
        return accountId;
    });
}

} // namespace zhixiu::devserver
