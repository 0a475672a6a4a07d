#pragma once

#include "api_request.h"

#include <QString>

#include <optional>
#include <vector>

namespace zhixiu::devserver {

class Database;

// A message as it is stored: the record sent to clients (with "agent_read_at" kept in its own
// column) and the columns that lookups need.
struct NewMessage
{
    QString id;
    QString timelineId;
    qint64 accountId = 0;
    qint64 seq = 0;
    QString author;
    std::optional<QString> clientMessageId;
    qint64 createdAtMs = 0;
    Json record;
};

// The conversation tables: timelines, messages, the event log and document assets.
class ChatStorage
{
public:
    explicit ChatStorage(Database &db);

    std::optional<QString> currentTimeline(qint64 accountId);
    void insertTimeline(const QString &id, qint64 accountId, qint64 createdAtMs);

    std::optional<Json> message(const QString &timelineId, const QString &id);
    std::optional<Json> messageByClientId(const QString &timelineId,
                                          const QString &clientMessageId);
    std::optional<Json> latestMessage(const QString &timelineId, const QString &author);
    qint64 messageCount(const QString &timelineId, const QString &author);
    qint64 lastMessageSeq(const QString &timelineId);
    void insertMessage(const NewMessage &message);
    // Sets the read time of a message that has none; false when it was read already.
    bool markRead(const QString &timelineId, const QString &id, const QString &readAt);
    // Up to count messages with a seq below beforeSeq (all when none), ascending by seq.
    std::vector<Json> messagesBefore(const QString &timelineId, std::optional<qint64> beforeSeq,
                                     int count);
    // User messages of the account on any timeline created at or after sinceMs.
    qint64 userMessagesSince(qint64 accountId, qint64 sinceMs);

    // Gives the event the next "seq" of the timeline (set in place) and stores it.
    void appendEvent(const QString &timelineId, Json &event);
    std::vector<Json> eventsAfter(const QString &timelineId, qint64 afterSeq, int limit);
    // The highest event seq of the timeline, 0 without events.
    qint64 cursor(const QString &timelineId);

    void insertAsset(const QString &id, qint64 accountId, const QString &title,
                     const QString &content, qint64 createdAtMs);
    // The document {"id","title","content"} when it belongs to the account.
    std::optional<Json> asset(qint64 accountId, const QString &id);

private:
    Database &m_db;
};

} // namespace zhixiu::devserver
