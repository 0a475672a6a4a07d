/*
 * Reads and writes the database behind the administrator's pages, turning rows into JSON. Account
 * summaries, files and documents come from tables whose creation is not done here, while the
 * admin_records table is created by the constructor and holds one JSON text per row, looked up by
 * account, kind and id. Paged reads ask for one row more than the page holds, and that extra row
 * decides whether a next position is set. Two styles of position are in use: an offset, and the
 * seq of the last record returned. Times are stored in milliseconds and leave as seconds.
 */
#include "admin_storage.h"

#include "database.h"

#include <QSqlQuery>

namespace zhixiu::devserver {

namespace {

// A LIKE pattern that matches text containing query literally.
QString containing(const QString &query)
{
    QString escaped = query;
    // The backslash has to be doubled first; done last, it would also double the backslashes put
    // before % and _. For example, a_b becomes %a\_b%, which matches the underscore itself and not
    // just any character. The pattern works only in a query that says ESCAPE '\'.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

double seconds(qint64 ms)
{
    return double(ms) / 1000;
}

// The column order is a contract with readSummary, which reads by position. Subqueries instead of
// a join keep one row per account, including accounts without messages, for which the count is 0
// and the latest time is NULL. Callers append their own WHERE clause, so the text must end after
// the FROM table.
const QString summarySelect = QStringLiteral(
    "SELECT accounts.id, accounts.username, accounts.admin, accounts.disabled,"
    " (SELECT COUNT(*) FROM chat_messages WHERE chat_messages.account_id = accounts.id),"
    " (SELECT MAX(created_at_ms) FROM chat_messages WHERE chat_messages.account_id = accounts.id)"
    " FROM accounts");

Json readSummary(const QSqlQuery &query)
{
    return Json {
        {"id", query.value(0).toLongLong()},
        {"username", jsonText(query.value(1).toString())},
        {"admin", query.value(2).toBool()},
        {"disabled", query.value(3).toBool()},
        {"message_count", query.value(4).toLongLong()},
        {"last_active",
         query.value(5).isNull() ? Json(nullptr) : Json(seconds(query.value(5).toLongLong()))}};
}

} // namespace

// Nothing in this class checks a kind against this list; the storage methods take the kind they
// are given.
const QStringList AdminStorage::recordKinds {QStringLiteral("task"),      QStringLiteral("job"),
                                             QStringLiteral("usage"),     QStringLiteral("fact"),
                                             QStringLiteral("attention"), QStringLiteral("term"),
                                             QStringLiteral("grade"),     QStringLiteral("grant")};

AdminStorage::AdminStorage(Database &db)
    : m_db(db)
{
    // The inserts leave seq out, so the database assigns it, and it serves as both sort order and
    // paging position. record_id is a text copy of the id inside the JSON, kept as a column so
    // that queries can match it.
    m_db.run(
        QStringLiteral("CREATE TABLE IF NOT EXISTS admin_records ("
                       " seq INTEGER PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " kind TEXT NOT NULL,"
                       " record_id TEXT NOT NULL,"
                       " record TEXT NOT NULL)"));
}

Page AdminStorage::accounts(const QString &query, qint64 offset, int count)
{
    // With count 50 and offset 100 this fetches up to 51 rows. If the 51st exists it is not
    // returned but sets next to 150; otherwise next stays empty and the list ends.
    QSqlQuery rows = m_db.run(summarySelect
                                  + QStringLiteral(" WHERE accounts.username LIKE ? ESCAPE '\\'"
                                                   " ORDER BY accounts.id LIMIT ? OFFSET ?"),
                              {containing(query), count + 1, offset});
    Page page;
    while (rows.next()) {
        if (page.items.size() == std::size_t(count)) {
            page.next = offset + count;
            break;
        }
        page.items.push_back(readSummary(rows));
    }
    return page;
}

// Uses the same name filter as accounts(), so the total agrees with the list being paged; a change
// to one filter belongs in both.
qint64 AdminStorage::accountCount(const QString &query)
{
    QSqlQuery rows = m_db.run(
        QStringLiteral("SELECT COUNT(*) FROM accounts WHERE username LIKE ? ESCAPE '\\'"),
        {containing(query)});
    return rows.next() ? rows.value(0).toLongLong() : 0;
}

// Gives JSON null when no account has the id.
Json AdminStorage::summary(qint64 accountId)
{
    QSqlQuery rows
        = m_db.run(summarySelect + QStringLiteral(" WHERE accounts.id = ?"), {accountId});
    return rows.next() ? readSummary(rows) : Json(nullptr);
}

qint64 AdminStorage::activeSessions(qint64 accountId)
{
    // Each tokens row counts as one session; no other condition is applied.
    QSqlQuery rows
        = m_db.run(QStringLiteral("SELECT COUNT(*) FROM tokens WHERE account_id = ?"), {accountId});
    return rows.next() ? rows.value(0).toLongLong() : 0;
}

qint64 AdminStorage::fileCount(qint64 accountId)
{
    QSqlQuery rows = m_db.run(
        QStringLiteral("SELECT COUNT(*) FROM chat_files WHERE account_id = ?"), {accountId});
    return rows.next() ? rows.value(0).toLongLong() : 0;
}

Page AdminStorage::files(qint64 accountId, qint64 offset, int count)
{
    // The id breaks ties between files created in the same millisecond, so that the order, and
    // with it the offsets, stays the same from page to page.
    QSqlQuery rows
        = m_db.run(QStringLiteral("SELECT id, filename, size, created_at_ms FROM chat_files"
                                  " WHERE account_id = ? ORDER BY created_at_ms DESC, id"
                                  " LIMIT ? OFFSET ?"),
                   {accountId, count + 1, offset});
    Page page;
    while (rows.next()) {
        if (page.items.size() == std::size_t(count)) {
            page.next = offset + count;
            break;
        }
        page.items.push_back(Json {{"id", jsonText(rows.value(0).toString())},
                                   {"filename", jsonText(rows.value(1).toString())},
                                   {"size", rows.value(2).toLongLong()},
                                   {"created_at", seconds(rows.value(3).toLongLong())}});
    }
    return page;
}

Json AdminStorage::documents(qint64 accountId, qint64 offset, int count)
{
    // Fetches exactly count rows and returns a bare array, so unlike files() the result does not
    // tell whether more follow.
    QSqlQuery rows
        = m_db.run(QStringLiteral("SELECT id, title FROM chat_assets WHERE account_id = ?"
                                  " ORDER BY created_at_ms DESC, id LIMIT ? OFFSET ?"),
                   {accountId, count, offset});
    Json items = Json::array();
    while (rows.next())
        items.push_back(Json {{"id", jsonText(rows.value(0).toString())},
                              {"title", jsonText(rows.value(1).toString())}});
    return items;
}

// Expects rows of seq and record, queried with a limit of count + 1. With bySeq, next is the seq
// of the last record kept: for count 2 and seqs 9, 7, 4 the page holds 9 and 7, and next is 7, so
// asking below 7 starts at 4. Without bySeq, the 0 only signals that more rows exist.
Page AdminStorage::recordPage(QSqlQuery &rows, int count, bool bySeq)
{
    Page page;
    qint64 lastSeq = 0;
    while (rows.next()) {
        if (page.items.size() == std::size_t(count)) {
            page.next = bySeq ? lastSeq : 0;
            break;
        }
        lastSeq = rows.value(0).toLongLong();
        page.items.push_back(Json::parse(rows.value(1).toString().toStdString()));
    }
    return page;
}

Page AdminStorage::records(qint64 accountId, const QString &kind, qint64 offset, int count)
{
    QSqlQuery rows = m_db.run(QStringLiteral("SELECT seq, record FROM admin_records"
                                             " WHERE account_id = ? AND kind = ?"
                                             " ORDER BY seq LIMIT ? OFFSET ?"),
                              {accountId, kind, count + 1, offset});
    Page page = recordPage(rows, count, false);
    // Replaces the 0 from recordPage with the real offset; the test is on whether next is set, not
    // on its value.
    if (page.next)
        page.next = offset + count;
    return page;
}

Page AdminStorage::recordsBefore(qint64 accountId, const QString &kind,
                                 std::optional<qint64> beforeSeq, int count)
{
    // Without a position, the largest 64-bit value lets the newest records through. Paging by seq
    // keeps its place when newer records arrive between two requests, where an offset would shift.
    QSqlQuery rows = m_db.run(QStringLiteral("SELECT seq, record FROM admin_records"
                                             " WHERE account_id = ? AND kind = ? AND seq < ?"
                                             " ORDER BY seq DESC LIMIT ?"),
                              {accountId, kind, beforeSeq.value_or(LLONG_MAX), count + 1});
    return recordPage(rows, count, true);
}

std::vector<Json> AdminStorage::allRecords(qint64 accountId, const QString &kind)
{
    QSqlQuery rows = m_db.run(QStringLiteral("SELECT record FROM admin_records"
                                             " WHERE account_id = ? AND kind = ? ORDER BY seq"),
                              {accountId, kind});
    std::vector<Json> records;
    while (rows.next())
        records.push_back(Json::parse(rows.value(0).toString().toStdString()));
    return records;
}

void AdminStorage::insertRecords(qint64 accountId, const QString &kind, const Json &items)
{
    // One transaction covers the whole list, since each record is written in two steps and must
    // not be left with its placeholder text.
    m_db.transaction([&] {
        for (const Json &item : items) {
            // The row goes in first with a blank id and record because a default id contains the
            // seq, known only after the insert: a task stored as seq 12 becomes task-12.
            QSqlQuery inserted = m_db.run(
                QStringLiteral("INSERT INTO admin_records (account_id, kind, record_id, record)"
                               " VALUES (?, ?, '', '{}')"),
                {accountId, kind});
            const qint64 seq = inserted.lastInsertId().toLongLong();
            Json record = item;
            if (!record.contains("id"))
                record["id"] = jsonText(kind + QLatin1Char('-') + QString::number(seq));
            // An id that is not a string is stored as its JSON text, so 7 is found later as "7",
            // while the record itself keeps the number.
            const QString id = record["id"].is_string()
                ? fromJsonText(record["id"])
                : QString::fromStdString(record["id"].dump());
            m_db.run(
                QStringLiteral("UPDATE admin_records SET record_id = ?, record = ? WHERE seq = ?"),
                {id, QString::fromUtf8(serialize(record)), seq});
        }
    });
}

void AdminStorage::deleteRecords(qint64 accountId, const QString &kind,
                                 const std::optional<QString> &id)
{
    if (id)
        m_db.run(QStringLiteral("DELETE FROM admin_records"
                                " WHERE account_id = ? AND kind = ? AND record_id = ?"),
                 {accountId, kind, *id});
    else
        m_db.run(QStringLiteral("DELETE FROM admin_records WHERE account_id = ? AND kind = ?"),
                 {accountId, kind});
}

// Reads the JSON, changes one member and writes the whole text back, in one transaction so that
// both steps belong together. A key the record lacks is added. Only the first row found is
// changed, and the record_id column is left as it was.
bool AdminStorage::updateRecord(qint64 accountId, const QString &kind, const QString &id,
                                const char *key, const Json &value)
{
    return m_db.transaction([&] {
        QSqlQuery rows
            = m_db.run(QStringLiteral("SELECT seq, record FROM admin_records"
                                      " WHERE account_id = ? AND kind = ? AND record_id = ?"),
                       {accountId, kind, id});
        if (!rows.next())
            return false;
        const qint64 seq = rows.value(0).toLongLong();
        Json record = Json::parse(rows.value(1).toString().toStdString());
        // Ends the SELECT before the same table is written; seq and record have already been
        // copied out of the row.
        rows.finish();
        record[key] = value;
        m_db.run(QStringLiteral("UPDATE admin_records SET record = ? WHERE seq = ?"),
                 {QString::fromUtf8(serialize(record)), seq});
        return true;
    });
}

} // namespace zhixiu::devserver
