#pragma once

#include "account_storage.h"
#include "api_request.h"
#include "file_storage.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <optional>
#include <vector>

namespace zhixiu::devserver {

class CampusStorage;
class ChatStorage;
class Database;

// A message a device sends: text, or a file with its caption.
struct OutgoingMessage
{
    QString clientMessageId;
    QString text;
    std::optional<QString> replyTo;
    std::optional<StoredFile> file;
};

struct Posted
{
    Json message;
    // False when the client message id was known and the first message came back instead.
    bool created = false;
};

// What the companion answers: markdown text, and a document when it wrote one.
struct CompanionReply
{
    QString text;
    std::optional<QString> documentTitle;
    QString documentContent;
};

// The first line of text, cut to maxLength characters with an ellipsis.
QString firstLine(const QString &text, int maxLength);

// Each account's conversation: its current timeline, messages, event log, quota and the
// companion state that "sync.ready" reports. Every new event is announced through
// eventAppended so the live connections can push it.
class Conversation : public QObject
{
    Q_OBJECT

public:
    static constexpr int pageSize = 50;
    static constexpr int eventPageSize = 100;
    static constexpr int maxTextLength = 16000;

    Conversation(Database &db, ChatStorage &chat, AccountStorage &accounts, CampusStorage &campus,
                 bool demoEnabled, QObject *parent = nullptr);

    // The account's current timeline, created on first use.
    QString timelineOf(qint64 accountId);
    // Replaces the account's timeline by a new, empty one.
    QString startTimeline(qint64 accountId);

    Json session(qint64 accountId);
    // The newest page, or the page before beforeSeq: {"messages","cursor","has_more"}.
    Json messagesPage(qint64 accountId, std::optional<qint64> beforeSeq);
    // One page of at most eventPageSize events after afterSeq, oldest first.
    std::vector<Json> eventsAfter(const QString &timelineId, qint64 afterSeq);
    std::optional<Json> message(const QString &timelineId, const QString &id);
    std::optional<Json> document(qint64 accountId, const QString &assetId);

    // Stores a user message once per client message id; ApiError for refusals (quota 429,
    // binding 403, bad input 400).
    Posted post(qint64 accountId, const OutgoingMessage &outgoing);
    void markRead(qint64 accountId, const QString &timelineId, const QString &messageId);
    void postCompanionReply(qint64 accountId, const QString &timelineId,
                            const CompanionReply &reply);
    // Test data: count plain messages of the author, without quota or companion; the cursor
    // afterwards.
    qint64 seedMessages(qint64 accountId, int count, const QString &author);

    Json messageQuota(qint64 accountId);
    void setQuotaPolicy(qint64 accountId, const QuotaPolicy &policy);
    // The account's policy was saved elsewhere; its live connections hear the new quota.
    void quotaPolicyChanged(qint64 accountId);
    void setThinking(qint64 accountId, bool thinking);
    // Reports a service problem (or clears it with nothing) as a "service.error" event.
    void reportServiceError(qint64 accountId, const std::optional<QString> &text);
    // What "sync.ready" says of model jobs: one waits for the account's devices (pending),
    // and no device of the account is there to take it (waiting).
    void setModelState(qint64 accountId, bool pending, bool waiting);
    // The state frame sent first on every connection and again whenever the state changes.
    Json syncReady(qint64 accountId, const QString &timelineId);
    // Test data: members that replace the companion's own state in every later "sync.ready"
    // of the account (runtime, attention, user profile, profile error), sent at once.
    void overrideState(qint64 accountId, const Json &members);

Q_SIGNALS:
    void eventAppended(qint64 accountId, const QString &timelineId, const QByteArray &frame);
    void stateChanged(qint64 accountId);
    void userMessagePosted(qint64 accountId, const QString &timelineId, const QString &messageId);
    void timelineStarted(qint64 accountId);

private:
    Json newMessage(qint64 accountId, const QString &timelineId, const QString &author, Json fields,
                    const std::optional<QString> &clientMessageId);
    Json appendEvent(const QString &timelineId, Json event);
    void announce(qint64 accountId, const QString &timelineId, const std::vector<Json> &events);
    // The account's rules; a handed-over campus service is its campus binding.
    QuotaPolicy policyOf(qint64 accountId);
    Json attention(const QString &timelineId);

    Database &m_db;
    ChatStorage &m_chat;
    AccountStorage &m_accounts;
    CampusStorage &m_campus;
    bool m_demoEnabled;
    QSet<qint64> m_thinking;
    QSet<qint64> m_modelPending;
    QSet<qint64> m_modelWaiting;
    // Accounts with a reported service problem: its text, or nothing once it was cleared.
    QHash<qint64, std::optional<QString>> m_serviceErrors;
    QHash<qint64, Json> m_stateOverrides;
};

} // namespace zhixiu::devserver
