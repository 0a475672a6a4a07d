#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zhixiu::devserver {

class Database;

struct StoredFile
{
    QString id;
    QString filename;
    QString mime;
    qint64 size = 0;
};

// Uploaded files and their one-time download tickets. The bytes live in the database, so a
// file name never becomes part of a path on disk.
class FileStorage
{
public:
    explicit FileStorage(Database &db);

    void insertFile(const StoredFile &file, qint64 accountId, const QByteArray &bytes,
                    qint64 createdAtMs);
    // The file when it belongs to the account.
    std::optional<StoredFile> file(qint64 accountId, const QString &id);
    QByteArray bytes(const QString &id);

    // Also forgets the tickets that expired by nowMs.
    void insertTicket(const QByteArray &ticketHash, qint64 accountId, const QString &fileId,
                      qint64 nowMs, qint64 expiresAtMs);
    // Removes the ticket; gives its enabled account when it was issued for fileId and had not
    // expired.
    std::optional<qint64> takeTicket(const QByteArray &ticketHash, const QString &fileId,
                                     qint64 nowMs);

private:
    Database &m_db;
};

} // namespace zhixiu::devserver
