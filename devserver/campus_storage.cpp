/*
 * Keeps one table row per account and grant kind and converts it to and from CampusGrant. Callers
 * read a grant, change it and save it whole; the version is merely stored here, so comparing and
 * raising it is up to them, as is wrapping the read and write in a transaction.
 */
#include "campus_storage.h"

#include "database.h"

#include <QSqlQuery>

namespace zhixiu::devserver {

// anyServiceEnabled binds exactly three keys by index, so a new service needs another placeholder
// and value there, as well as a cookie list in the upload checks.
const QStringList CampusStorage::serviceKeys {
    QStringLiteral("study_status"), QStringLiteral("messages"), QStringLiteral("empty_classroom")};

CampusStorage::CampusStorage(Database &db)
    : m_db(db)
{
    // The primary key makes saveGrant's INSERT OR REPLACE overwrite a row instead of adding a
    // second. An existing table is left as it is, so a column added here does not reach a database
    // already created.
    m_db.run(
        QStringLiteral("CREATE TABLE IF NOT EXISTS campus_grants ("
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " kind TEXT NOT NULL,"
                       " version INTEGER NOT NULL,"
                       " enabled INTEGER NOT NULL,"
                       " full INTEGER NOT NULL,"
                       " source_id TEXT,"
                       " consent_version TEXT,"
                       " state TEXT,"
                       " allow_unread_detail INTEGER NOT NULL,"
                       " cookies TEXT,"
                       " synced_at REAL,"
                       " PRIMARY KEY (account_id, kind))"));
}

CampusGrant CampusStorage::grant(qint64 accountId, const QString &kind)
{
    QSqlQuery rows = m_db.run(
        QStringLiteral("SELECT version, enabled, full, source_id, consent_version, state,"
                       " allow_unread_detail, cookies, synced_at FROM campus_grants"
                       " WHERE account_id = ? AND kind = ?"),
        {accountId, kind});
    CampusGrant grant;
    // With no row the defaults are returned, so the first change must send version 0 and is stored
    // as 1.
    if (!rows.next())
        return grant;
    // Keeps NULL apart from an empty text, which toString() alone would merge. Column numbers here
    // and below follow the order of the SELECT list.
    const auto optionalText = [&rows](int column) {
        return rows.value(column).isNull() ? std::nullopt
                                           : std::optional<QString>(rows.value(column).toString());
    };
    grant.version = rows.value(0).toLongLong();
    grant.enabled = rows.value(1).toBool();
    grant.full = rows.value(2).toBool();
    grant.sourceId = optionalText(3);
    grant.consentVersion = rows.value(4).toString();
    grant.state = optionalText(5);
    grant.allowUnreadDetail = rows.value(6).toBool();
    grant.cookies = rows.value(7).toString();
    if (!rows.value(8).isNull())
        grant.syncedAt = rows.value(8).toDouble();
    return grant;
}

// Replaces the complete row, so a field left at its default in grant erases what was stored.
void CampusStorage::saveGrant(qint64 accountId, const QString &kind, const CampusGrant &grant)
{
    const auto nullable = [](const std::optional<QString> &text) {
        return text ? QVariant(*text) : QVariant();
    };
    m_db.run(QStringLiteral("INSERT OR REPLACE INTO campus_grants (account_id, kind, version,"
                            " enabled, full, source_id, consent_version, state,"
                            " allow_unread_detail, cookies, synced_at)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
             {accountId, kind, grant.version, int(grant.enabled), int(grant.full),
              nullable(grant.sourceId), grant.consentVersion, nullable(grant.state),
              int(grant.allowUnreadDetail), grant.cookies,
              grant.syncedAt ? QVariant(*grant.syncedAt) : QVariant()});
}

// Enabled timetable and grades grants do not count, as the query is limited to the service keys.
bool CampusStorage::anyServiceEnabled(qint64 accountId)
{
    QSqlQuery rows = m_db.run(
        QStringLiteral("SELECT COUNT(*) FROM campus_grants WHERE account_id = ? AND enabled = 1"
                       " AND kind IN (?, ?, ?)"),
        {accountId, serviceKeys.at(0), serviceKeys.at(1), serviceKeys.at(2)});
    return rows.next() && rows.value(0).toLongLong() > 0;
}

} // namespace zhixiu::devserver
