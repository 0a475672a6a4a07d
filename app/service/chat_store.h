#pragma once

#include "platform/desktop_services.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "service/chat_timers.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class QWebSocket;

namespace zhixiu {

class ChatClient;

// The one conversation of the signed-in user: history merged from service events, the live
// connection, the device cache, the draft and the outgoing queue. UI thread only.
class ChatStore : public QObject
{
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;

    static constexpr int eventPageSize = 100;
    static constexpr int cacheLimit = 100;

    // The store closes the client when it is disposed.
    ChatStore(ChatClient *client, std::shared_ptr<platform::SecureStore> secureStore,
              std::shared_ptr<platform::Preferences> preferences,
              std::shared_ptr<platform::SecureRandom> random,
              std::shared_ptr<ChatTimers> timers = std::make_shared<ChatTimers>(),
              QObject *parent = nullptr);
    ~ChatStore() override;

    ChatClient *client() const { return m_client; }
    const std::shared_ptr<ChatTimers> &timers() const { return m_timers; }

    // The loaded history, ascending by "seq"; kept in that order as messages come in.
    const std::vector<json> &messages() const { return m_ordered; }
    // The place of the message `id` in messages(), or none.
    std::optional<std::size_t> indexOf(const QString &id) const;
    bool showThinking() const;

    qint64 cursor() const { return m_cursor; }
    bool hasMore() const { return m_hasMore; }
    bool loadingOlder() const { return m_loadingOlder; }
    bool loaded() const { return m_loaded; }
    const std::optional<json> &session() const { return m_session; }
    QString timelineId() const { return m_timelineId; }
    bool demoEnabled() const { return m_demoEnabled; }
    bool connected() const { return m_connected; }
    bool thinking() const { return m_thinking; }
    bool modelWaiting() const { return m_modelWaiting; }
    const std::optional<json> &messageQuota() const { return m_messageQuota; }
    const json &runtime() const { return m_runtime; }
    const json &userProfile() const { return m_userProfile; }
    std::optional<QString> profileError() const { return m_profileError; }
    const std::optional<json> &attention() const { return m_attention; }
    std::optional<QString> error() const { return m_error; }
    std::optional<QString> serviceError() const { return m_serviceError; }
    bool syncing() const { return m_syncing; }
    int syncFailures() const { return m_syncFailures; }
    bool disposed() const { return m_disposed; }
    int reconnectAttempts() const { return m_reconnectAttempts; }

    // Merges one event; throws when the event lacks what its type needs.
    void receive(const json &event, const QString &source = QStringLiteral("websocket"));
    // Puts one message into the history; throws when it has no text "id" or integer "seq".
    void merge(const json &message);
    // Catches up on missed events over HTTP.
    QCoro::Task<void> synchronize();
    // Loads the page before the oldest loaded message.
    QCoro::Task<void> older();
    QCoro::Task<json> document(QString assetId);
    // Asks the service for the message quota; failures keep the one known.
    QCoro::Task<void> loadMessageQuota();
    void dismissError();
    void serviceError(std::optional<QString> text);

    // Start-up: cache first, then session and first page, then the live connection. Never
    // fails; a failure shows an error and tries again after 3 s.
    QCoro::Task<void> initialize();
    // Stops all cache writes for good, waits for a running one and deletes the cache.
    QCoro::Task<void> clearCache();
    // Keeps the draft in memory at once and on the device shortly after the typing pauses (and
    // at disposal and exit).
    void saveDraft(const QString &text);
    QString draft() const { return m_draft; }
    // Queues a message on the device, then sends it. Blank text without a file sends nothing.
    QCoro::Task<void> send(QString text, std::optional<QString> replyTo,
                           std::optional<QString> fileId = std::nullopt,
                           std::optional<json> filePreview = std::nullopt);
    QCoro::Task<void> retry(QString clientMessageId);
    // Outgoing messages not yet confirmed, in send order.
    const std::vector<json> &pending() const { return m_pending; }
    bool inFlight(const QString &clientMessageId) const
    {
        return m_inFlight.contains(clientMessageId);
    }
    // One unconfirmed outgoing message and where it stands.
    struct Outgoing
    {
        QString clientMessageId;
        json record;
        // "发送中", "等待网络" or "发送失败：" and the reason.
        QString state;
        // Only a retry sends it now; a failed record may be deleted.
        bool failed = false;
    };
    // The pending records oldest first, as the outbox lists them.
    std::vector<Outgoing> outbox() const;
    // Retries the pending records in the order written, one at a time; stops at the first that
    // is still unsent, so that none overtakes an earlier one.
    QCoro::Task<void> retryAll();
    bool retryingAll() const { return m_retryingAll; }
    // Forgets the device's copy of a record that is not being sent; false when there is none.
    bool deletePending(const QString &clientMessageId);
    // Called when the application comes back to the foreground.
    QCoro::Task<void> resume();
    // Start-up has succeeded once; until then it is retried, whatever else happens.
    bool initialized() const { return m_initialized; }
    // Writes the cache one last time, stops all work and closes the client.
    void dispose();

Q_SIGNALS:
    void changed();
    // The message `id` came into the history (`added`) or changed in its place. Views that
    // follow the history piece by piece gather these until changed().
    void messagePlaced(const QString &id, bool added);
    // The history was emptied or reordered as a whole.
    void historyReset();
    // A message of the companion that was not in the history before.
    void companionMessage(const nlohmann::ordered_json &message);
    // The session named the conversation's timeline; the personal model worker starts for it.
    void timelineKnown(const QString &timelineId);
    // The service holds a model job for this user's devices.
    void modelJobPending();
    // A cache write finished and none is waiting.
    void writesSettled();
    // A pending record came, went or changed its state, or retrying all started or ended.
    void outboxChanged();

private:
    void notifyChanged();
    void noteOutbox();
    // The history entry of id, or the end.
    std::vector<json>::iterator locate(const QString &id);
    std::size_t position(const QString &id) const;
    // The pending record of a client message id, or the end.
    std::vector<json>::iterator pendingRecord(const QString &clientMessageId);
    // The read time kept for id before its message came, or the end.
    QList<std::pair<QString, QString>>::iterator earlyRead(const QString &id);
    void place(json record, qint64 seq, const QString &id);
    void clearHistory();
    void receiveCreated(const json &event);
    void receiveRead(const json &event);
    void receiveReady(const json &event);
    QCoro::Task<void> catchUp();
    // receive(), except that an event failing a second time is skipped (see its definition).
    void takeIn(const json &event, const QString &source);
    // The service names another timeline than the store's: start over as a new start would.
    void timelineMoved(const QString &timelineId);
    void startCooldown();
    void removeStoredPending(const QString &clientMessageId);
    void initializeTimers();
    void reconnectFired();

    // Cache, drafts and queue.
    QCoro::Task<void> startUp();
    void writeDraft();
    static QString unsavedPendingText();
    QString storagePrefix() const;
    QString cacheKey() const;
    QCoro::Task<void> restoreCache();
    void loadDrafts();
    void scheduleCache();
    void persistCache();
    QCoro::Task<void> drainWrites();

    // Live connection.
    QCoro::Task<void> connect();
    void disconnected(int generation);
    void frame(int generation, const QString &text);
    void heartbeat();
    void watchdogTick();
    void dropSocket();

    QPointer<ChatClient> m_client;
    std::shared_ptr<platform::SecureStore> m_secureStore;
    std::shared_ptr<platform::Preferences> m_preferences;
    std::shared_ptr<platform::SecureRandom> m_random;
    std::shared_ptr<ChatTimers> m_timers;

    // History sorted by seq, with each id's seq to find its place: keyed by the id's hash, as
    // the record at that seq names its id, so that no second copy of every id is kept.
    std::vector<json> m_ordered;
    std::unordered_multimap<std::size_t, qint64> m_seqOf;
    // Read times of ids not in the history, oldest first: a receipt can overtake the
    // confirmation of a message still pending, so at most one per pending message is kept.
    QList<std::pair<QString, QString>> m_earlyReads;
    std::vector<json> m_pending;
    QHash<QString, bool> m_inFlight;
    // The service's text for pending records it refused on their last attempt.
    QHash<QString, QString> m_refusals;
    // The outbox as last announced: ids and states.
    QStringList m_outboxShown;
    bool m_retryingAll = false;

    qint64 m_cursor = 0;
    bool m_hasMore = false;
    bool m_loadingOlder = false;
    bool m_loaded = false;
    std::optional<json> m_session;
    QString m_timelineId;
    bool m_demoEnabled = true;
    bool m_connected = false;
    bool m_thinking = false;
    bool m_modelWaiting = false;
    std::optional<json> m_messageQuota;
    json m_runtime = json::object();
    json m_userProfile = json::object();
    std::optional<QString> m_profileError;
    std::optional<json> m_attention;
    std::optional<QString> m_error;
    std::optional<QString> m_serviceError;
    std::optional<QString> m_dismissedServiceError;
    bool m_syncing = false;
    int m_syncFailures = 0;
    QTimer m_cooldown;
    bool m_disposed = false;

    QString m_draft;
    bool m_draftUnsaved = false;
    QTimer m_draftDebounce;
    // Pending records the preferences store refused to keep.
    QSet<QString> m_unsavedPending;
    bool m_preferencesOpen = false;
    bool m_cacheEnabled = true;
    bool m_cacheTried = false;
    bool m_writing = false;
    std::optional<QString> m_queuedWrite;
    QTimer m_debounce;

    bool m_initialized = false;
    bool m_initializing = false;
    // The event that failed to be taken in last: its "seq", or a digest when it has none.
    std::optional<std::size_t> m_failedEvent;
    QTimer m_reconnect;
    QTimer m_heartbeat;
    QTimer m_watchdog;
    QPointer<QWebSocket> m_socket;
    int m_generation = 0;
    std::optional<int> m_lastDropped;
    bool m_connecting = false;
    int m_reconnectAttempts = 0;
    int m_staleTicks = 0;
};

} // namespace zhixiu
