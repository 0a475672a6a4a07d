/*
 * Keeps the chat in SQL tables and hands it back as JSON. Messages and events are stored as
 * serialized records, with the values that queries filter or sort by repeated in columns of their
 * own. Messages and events are numbered separately within a timeline, both from 1: the caller
 * supplies a message's seq, while appendEvent assigns an event's. The constructor creates the
 * tables, so it has to run before any other call.
 */
#include "chat_storage.h"

#include "database.h"

#include <QSqlQuery>

#include <algorithm>
#include <limits>

namespace zhixiu::devserver {

namespace {

// The order matters: readMessage takes the record from column 0 and the read time from column 1.
const QString messageColumns = QStringLiteral("record, agent_read_at");

// The stored record is written once and not updated when the message is read, so the column's
// value replaces whatever "agent_read_at" the record holds. A NULL column becomes a JSON null.
Json readMessage(const QSqlQuery &query)
{
    Json record = Json::parse(query.value(0).toString().toStdString());
    const QVariant readAt = query.value(1);
    record["agent_read_at"] = readAt.isNull() ? Json(nullptr) : jsonText(readAt.toString());
    return record;
}

// Takes the query by value because next() changes it, which lets callers pass the result of run()
// directly.
std::optional<Json> firstMessage(QSqlQuery query)
{
    if (!query.next())
        return std::nullopt;
    return readMessage(query);
}

} // namespace

ChatStorage::ChatStorage(Database &db)
    : m_db(db)
{
    // Tables that others refer to come first. The unique pairs restart the numbering and the
    // client ids per timeline, so the same client_message_id may occur again on a later timeline.
    // Rows with a NULL client_message_id do not collide with each other.
    const QString statements[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS chat_timelines ("
                       " serial INTEGER PRIMARY KEY,"
                       " id TEXT NOT NULL UNIQUE,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " created_at_ms INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS chat_timelines_account"
                       " ON chat_timelines(account_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS chat_messages ("
                       " id TEXT PRIMARY KEY,"
                       " timeline_id TEXT NOT NULL REFERENCES chat_timelines(id) ON DELETE CASCADE,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " seq INTEGER NOT NULL,"
                       " author TEXT NOT NULL,"
                       " client_message_id TEXT,"
                       " created_at_ms INTEGER NOT NULL,"
                       " agent_read_at TEXT,"
                       " record TEXT NOT NULL,"
                       " UNIQUE (timeline_id, seq),"
                       // The guard against a retried send being stored twice.
                       " UNIQUE (timeline_id, client_message_id))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS chat_messages_quota"
                       " ON chat_messages(account_id, author, created_at_ms)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS chat_events ("
                       " timeline_id TEXT NOT NULL REFERENCES chat_timelines(id) ON DELETE CASCADE,"
                       " seq INTEGER NOT NULL,"
                       " body TEXT NOT NULL,"
                       " PRIMARY KEY (timeline_id, seq))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS chat_assets ("
                       " id TEXT PRIMARY KEY,"
                       " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                       " title TEXT NOT NULL,"
                       " content TEXT NOT NULL,"
                       " created_at_ms INTEGER NOT NULL)"),
    };
    // One transaction for the whole schema, so that a failing statement does not leave half of it
    // behind.
    m_db.transaction([&] {
        for (const QString &statement : statements)
            m_db.run(statement);
    });
}

// Sorts by serial instead of the creation time, so two timelines made in the same millisecond
// still have a definite order. Older timelines stay in the table; they are just no longer current.
std::optional<QString> ChatStorage::currentTimeline(qint64 accountId)
{
    QSqlQuery query = m_db.run(QStringLiteral("SELECT id FROM chat_timelines WHERE account_id = ?"
                                              " ORDER BY serial DESC LIMIT 1"),
                               {accountId});
    if (!query.next())
        return std::nullopt;
    return query.value(0).toString();
}

// The serial is left out so that the database assigns it; currentTimeline depends on that order.
void ChatStorage::insertTimeline(const QString &id, qint64 accountId, qint64 createdAtMs)
{
    m_db.run(QStringLiteral(
                 "INSERT INTO chat_timelines (id, account_id, created_at_ms) VALUES (?, ?, ?)"),
             {id, accountId, createdAtMs});
}

// The timeline is part of the condition, so an id from an earlier timeline of the same account
// finds nothing.
std::optional<Json> ChatStorage::message(const QString &timelineId, const QString &id)
{
    return firstMessage(m_db.run(QStringLiteral("SELECT ") + messageColumns
                                     + QStringLiteral(" FROM chat_messages"
                                                      " WHERE timeline_id = ? AND id = ?"),
                                 {timelineId, id}));
}

// Finds the message that an earlier attempt of the same send stored. The unique constraint allows
// one match at most, so no order is needed.
std::optional<Json> ChatStorage::messageByClientId(const QString &timelineId,
                                                   const QString &clientMessageId)
{
    return firstMessage(
        m_db.run(QStringLiteral("SELECT ") + messageColumns
                     + QStringLiteral(" FROM chat_messages"
                                      " WHERE timeline_id = ? AND client_message_id = ?"),
                 {timelineId, clientMessageId}));
}

// Latest means the highest seq, not the time; nothing is returned when the author has not written
// on this timeline.
std::optional<Json> ChatStorage::latestMessage(const QString &timelineId, const QString &author)
{
    return firstMessage(
        m_db.run(QStringLiteral("SELECT ") + messageColumns
                     + QStringLiteral(" FROM chat_messages WHERE timeline_id = ? AND author = ?"
                                      " ORDER BY seq DESC LIMIT 1"),
                 {timelineId, author}));
}

qint64 ChatStorage::messageCount(const QString &timelineId, const QString &author)
{
    QSqlQuery query = m_db.run(
        QStringLiteral("SELECT COUNT(*) FROM chat_messages WHERE timeline_id = ? AND author = ?"),
        {timelineId, author});
    // COUNT without GROUP BY yields exactly one row, even when nothing matches, so the result of
    // next() needs no check.
    query.next();
    return query.value(0).toLongLong();
}

// With no messages MAX is NULL and COALESCE turns it into 0, so the caller's "last + 1" starts at
// 1. The caller has to keep this read and the insert in one transaction, or two messages could get
// the same seq and the second insert would break the unique constraint.
qint64 ChatStorage::lastMessageSeq(const QString &timelineId)
{
    QSqlQuery query = m_db.run(
        QStringLiteral("SELECT COALESCE(MAX(seq), 0) FROM chat_messages WHERE timeline_id = ?"),
        {timelineId});
    query.next();
    return query.value(0).toLongLong();
}

// agent_read_at is left out and starts as NULL, which is what markRead looks for. A missing client
// id is bound as NULL and not as an empty string, because a second empty string on the timeline
// would violate the unique constraint.
void ChatStorage::insertMessage(const NewMessage &message)
{
    m_db.run(QStringLiteral("INSERT INTO chat_messages (id, timeline_id, account_id, seq, author,"
                            " client_message_id, created_at_ms, record)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
             {message.id, message.timelineId, message.accountId, message.seq, message.author,
              message.clientMessageId ? QVariant(*message.clientMessageId) : QVariant(),
              message.createdAtMs, QString::fromUtf8(serialize(message.record))});
}

// The IS NULL condition makes the first read time final: a second call changes no row and returns
// false, and so does an unknown id. The caller uses the result to log the read event once.
bool ChatStorage::markRead(const QString &timelineId, const QString &id, const QString &readAt)
{
    const QSqlQuery query = m_db.run(QStringLiteral("UPDATE chat_messages SET agent_read_at = ?"
                                                    " WHERE timeline_id = ? AND id = ?"
                                                    " AND agent_read_at IS NULL"),
                                     {readAt, timelineId, id});
    return query.numRowsAffected() > 0;
}

// The newest matches have to be picked first, so the query sorts descending and the rows are
// turned round afterwards. With seqs 1 to 6, beforeSeq 5 and count 2, it fetches 4, 3 and returns
// 3, 4. Without beforeSeq the largest qint64 serves as the bound.
std::vector<Json> ChatStorage::messagesBefore(const QString &timelineId,
                                              std::optional<qint64> beforeSeq, int count)
{
    QSqlQuery query
        = m_db.run(QStringLiteral("SELECT ") + messageColumns
                       + QStringLiteral(" FROM chat_messages"
                                        " WHERE timeline_id = ? AND seq < ?"
                                        " ORDER BY seq DESC LIMIT ?"),
                   {timelineId, beforeSeq.value_or(std::numeric_limits<qint64>::max()), count});
    std::vector<Json> messages;
    while (query.next())
        messages.push_back(readMessage(query));
    std::reverse(messages.begin(), messages.end());
    return messages;
}

// Counts by account and not by timeline, so starting a new timeline does not give the user a fresh
// daily quota. The chat_messages_quota index covers these three conditions.
qint64 ChatStorage::userMessagesSince(qint64 accountId, qint64 sinceMs)
{
    QSqlQuery query = m_db.run(QStringLiteral("SELECT COUNT(*) FROM chat_messages"
                                              " WHERE account_id = ? AND author = 'user'"
                                              " AND created_at_ms >= ?"),
                               {accountId, sinceMs});
    query.next();
    return query.value(0).toLongLong();
}

// Reading the cursor and inserting belong in one transaction, so that no other event takes the
// same number in between. Conversation also calls this from inside its own transactions, so the
// one here can be nested.
void ChatStorage::appendEvent(const QString &timelineId, Json &event)
{
    m_db.transaction([&] {
        const qint64 seq = cursor(timelineId) + 1;
        // Set before serializing, so the stored body carries the same number as the seq column.
        event["seq"] = seq;
        m_db.run(
            QStringLiteral("INSERT INTO chat_events (timeline_id, seq, body) VALUES (?, ?, ?)"),
            {timelineId, seq, QString::fromUtf8(serialize(event))});
    });
}

// afterSeq is exclusive: with events 1 to 7, afterSeq 3 and limit 2 return 4 and 5. A reader goes
// on by passing the last seq it received.
std::vector<Json> ChatStorage::eventsAfter(const QString &timelineId, qint64 afterSeq, int limit)
{
    QSqlQuery query = m_db.run(QStringLiteral("SELECT body FROM chat_events"
                                              " WHERE timeline_id = ? AND seq > ?"
                                              " ORDER BY seq LIMIT ?"),
                               {timelineId, afterSeq, limit});
    std::vector<Json> events;
    while (query.next())
        events.push_back(Json::parse(query.value(0).toString().toStdString()));
    return events;
}

// Counts events, not messages: reads and service errors are events too, so this number differs
// from lastMessageSeq.
qint64 ChatStorage::cursor(const QString &timelineId)
{
    QSqlQuery query = m_db.run(
        QStringLiteral("SELECT COALESCE(MAX(seq), 0) FROM chat_events WHERE timeline_id = ?"),
        {timelineId});
    query.next();
    return query.value(0).toLongLong();
}

void ChatStorage::insertAsset(const QString &id, qint64 accountId, const QString &title,
                              const QString &content, qint64 createdAtMs)
{
    m_db.run(
        QStringLiteral("INSERT INTO chat_assets (id, account_id, title, content, created_at_ms)"
                       " VALUES (?, ?, ?, ?, ?)"),
        {id, accountId, title, content, createdAtMs});
}

// An unknown id and one owned by another account give the same empty result, so a caller cannot
// tell them apart.
std::optional<Json> ChatStorage::asset(qint64 accountId, const QString &id)
{
    QSqlQuery query = m_db.run(QStringLiteral("SELECT title, content FROM chat_assets"
                                              " WHERE account_id = ? AND id = ?"),
                               {accountId, id});
    if (!query.next())
        return std::nullopt;
    return Json {{"id", jsonText(id)},
                 {"title", jsonText(query.value(0).toString())},
                 {"content", jsonText(query.value(1).toString())}};
}

} // namespace zhixiu::devserver
