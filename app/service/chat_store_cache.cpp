/*
 * Starts the store and keeps on the device what must outlive a run: a history snapshot in the
 * secure store, the draft and unconfirmed messages in the preferences. initialize() runs
 * startUp(), which shows the snapshot first, then asks the service for the session and, unless
 * that timeline is already loaded, its first page, and finally starts the live connection and a
 * catch-up. Later changes go through scheduleCache() to persistCache(), whose newest snapshot
 * drainWrites() stores. These coroutines share the members on one thread, so after a wait they
 * check through a QPointer that the store still exists before touching it.
 */
#include "service/chat_client.h"
#include "service/chat_session.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/exit_holds.h"
#include "service/json_fields.h"
#include "service/log.h"

#include <QCoroSignal>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zhixiu {

namespace {

using json = nlohmann::ordered_json;

constexpr auto debounceDelay = std::chrono::milliseconds(300);
constexpr auto draftDelay = std::chrono::milliseconds(500);
constexpr auto startupRetryDelay = std::chrono::seconds(3);
constexpr auto watchdogInterval = std::chrono::seconds(5);

// Gives none for a non-object, a missing key and a value that is not text alike, so a null field
// counts as absent.
std::optional<QString> textAt(const json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Returns a reference into `object`, which must outlive it. The type must match exactly: the
// parser stores non-negative integers as unsigned, so integers go through requiredInteger()
// instead.
const json &required(const json &object, const char *key, json::value_t type)
{
    if (object.is_object()) {
        const auto it = object.find(key);
        if (it != object.end() && it->type() == type)
            return *it;
    }
    throw std::invalid_argument(std::string("missing \"") + key + "\"");
}

qint64 requiredInteger(const json &object, const char *key)
{
    if (const auto number = json_fields::integerAt(object, key))
        return *number;
    throw std::invalid_argument(std::string("missing integer \"") + key + "\"");
}

} // namespace

// Keeps drafts and pending records apart by service origin and timeline, giving keys such as
// "zhixiu.<origin>.<timeline>.draft" and "….pending.<client message id>". The result follows
// m_timelineId, so that must be set before anything is read or written under it.
QString ChatStore::storagePrefix() const
{
    return QStringLiteral("zhixiu.") + (m_client ? m_client->origin() : QString())
        + QLatin1Char('.') + m_timelineId;
}

// Holds no timeline, because the snapshot is read before the session has named one. Whose snapshot
// it is shows in the token stored inside it.
QString ChatStore::cacheKey() const
{
    return QStringLiteral("zhixiu.chat.") + (m_client ? m_client->origin() : QString());
}

// Must run while m_timelineId is still the one the record was written under, or the key does not
// match.
void ChatStore::removeStoredPending(const QString &clientMessageId)
{
    if (m_preferencesOpen)
        m_preferences->remove(storagePrefix() + QStringLiteral(".pending.") + clientMessageId);
}

QCoro::Task<void> ChatStore::initialize()
{
    // One start-up at a time; a retry, a resume or a new timeline may each ask for one.
    if (m_initializing || m_disposed)
        co_return;
    m_initializing = true;
    QPointer<ChatStore> self(this);
    // startUp() catches its own failures, so the flag below is cleared after a failed start too
    // and the retry can enter again.
    co_await startUp();
    if (self)
        m_initializing = false;
}

QCoro::Task<void> ChatStore::startUp()
{
    QPointer<ChatStore> self(this);
    try {
        co_await restoreCache();
        if (!self || m_disposed)
            co_return;
        // Thrown into the handler below, so a closed client ends in the same error text and retry
        // as a failed request.
        if (!m_client)
            throw TransportError(QStringLiteral("client closed"));
        const json answer = co_await m_client->request(QStringLiteral("/api/chat/session"));
        if (!self || m_disposed)
            co_return;
        const ChatSession session = ChatSession::read(answer, ChatSession::AbsentDemo::Enabled);
        const QString timeline = session.timelineId;
        if (m_client)
            m_client->adoptSession(session);
        // True when the snapshot or an earlier start already filled this very timeline; the first
        // page is then skipped and synchronize() brings what was missed. It has to be worked out
        // before m_loaded is reset below.
        const bool same = m_loaded && m_timelineId == timeline;
        // What is in memory belongs to the old timeline. The stored draft and records stay under
        // their old prefix, and clearing m_draftUnsaved keeps the old text from being written
        // under the new one. With no timeline known yet nothing is dropped, so text typed during
        // the first start survives.
        if (!m_timelineId.isEmpty() && m_timelineId != timeline) {
            clearHistory();
            m_pending.clear();
            m_unsavedPending.clear();
            m_draft.clear();
            m_draftUnsaved = false;
            m_draftDebounce.stop();
            m_cursor = 0;
            m_loaded = false;
        }
        m_session = session.record;
        // Set before loadDrafts(), which builds its keys from it.
        m_timelineId = timeline;
        // A receiver may dispose or delete the store, hence the check right after the signal.
        Q_EMIT timelineKnown(timeline);
        if (!self || m_disposed)
            co_return;
        m_attention.reset();
        m_demoEnabled = session.demoEnabled;
        loadDrafts();
        if (!same) {
            const json page = co_await m_client->request(QStringLiteral("/api/chat/messages"));
            if (!self || m_disposed)
                co_return;
            // All three fields are read before the cursor or the history is touched, so a page
            // lacking one throws without leaving a half-applied state.
            const qint64 cursor = requiredInteger(page, "cursor");
            const bool hasMore = required(page, "has_more", json::value_t::boolean).get<bool>();
            const json &messages = required(page, "messages", json::value_t::array);
            m_cursor = cursor;
            m_hasMore = hasMore;
            clearHistory();
            for (const json &message : messages)
                merge(message);
        }
        m_loaded = true;
        m_initialized = true;
        m_error.reset();
        notifyChanged();
        scheduleCache();
        // The watchdog repeats, so a later start-up finds it running and leaves its rhythm alone.
        if (!m_watchdog.isActive())
            m_timers->start(m_watchdog, ChatTimer::Watchdog, watchdogInterval);
        runDetached(connect());
        runDetached(synchronize());
    } catch (...) {
        if (!self)
            co_return;
        qCDebug(lcStore) << "start-up failed:" << currentErrorKind();
        m_error = QStringLiteral("无法连接聊天服务，输入内容仍会保留。");
        notifyChanged();
        m_reconnect.stop();
        // Shares m_reconnect with the reconnects; reconnectFired() tells the two apart by
        // m_initialized.
        if (!m_disposed) {
            m_timers->start(m_reconnect, ChatTimer::StartupRetry, startupRetryDelay);
        }
    }
}

// Reads the snapshot at most once per store. m_cacheTried is set before the wait, so a repeated
// start-up cannot lay an old snapshot over newer state; a call without a token does not count as a
// try.
QCoro::Task<void> ChatStore::restoreCache()
{
    if (m_cacheTried || !m_client || !m_client->token())
        co_return;
    m_cacheTried = true;
    const QString token = *m_client->token();
    QPointer<ChatStore> self(this);
    try {
        const std::optional<QString> stored = co_await m_secureStore->read(cacheKey());
        if (!self || !stored || m_disposed)
            co_return;
        const std::optional<json> parsed = parseJson(stored->toStdString());
        if (!parsed)
            throw std::invalid_argument("cache is not readable JSON");
        const json &cache = *parsed;
        // The key names only the service, so the token ties a snapshot to its sign-in. One with
        // another token, or none, is ignored and left for the next write to replace.
        if (textAt(cache, "token") != token)
            co_return;
        const ChatSession session = ChatSession::read(
            required(cache, "session", json::value_t::object), ChatSession::AbsentDemo::Disabled);
        // Members are filled while the rest of the snapshot is still unchecked; a field missing
        // further down throws, and the handler resets them.
        m_session = session.record;
        m_timelineId = session.timelineId;
        m_demoEnabled = session.demoEnabled;
        m_cursor = requiredInteger(cache, "cursor");
        m_hasMore = required(cache, "has_more", json::value_t::boolean).get<bool>();
        const json &messages = required(cache, "messages", json::value_t::array);
        loadDrafts();
        for (const json &message : messages)
            merge(message);
        m_loaded = true;
        notifyChanged();
    } catch (...) {
        if (!self)
            co_return;
        qCDebug(lcStore) << "cache unusable:" << currentErrorKind();
        // Back to an unloaded store without a timeline, so startUp() goes on as if there were no
        // snapshot and fetches the first page.
        m_session.reset();
        clearHistory();
        m_timelineId.clear();
        m_cursor = 0;
        m_loaded = false;
    }
}

// Brings the draft and pending records of the current timeline into memory. It runs after the
// snapshot and again after the session answer, so it must cope with what is already there.
void ChatStore::loadDrafts()
{
    m_preferencesOpen = true;
    const QString prefix = storagePrefix();
    // Text in memory wins, as it may have been typed while start-up was waiting.
    if (m_draft.isEmpty())
        m_draft = m_preferences->string(prefix + QStringLiteral(".draft")).value_or(QString());
    std::vector<json> restored;
    for (const QString &key : m_preferences->keys(prefix + QStringLiteral(".pending."))) {
        const auto text = m_preferences->string(key);
        if (!text)
            continue;
        const std::optional<json> record = parseJson(text->toStdString());
        // A record that is unreadable or has no id is passed over but not removed from the device.
        if (record && textAt(*record, "client_message_id"))
            restored.push_back(*record);
    }
    // Keys come back in no useful order; show them as they were sent.
    std::stable_sort(restored.begin(), restored.end(), [](const json &a, const json &b) {
        // The times are UTC text of fixed width, so text order is time order: "T09:59:59.999Z"
        // sorts before "T10:00:00.000Z". A record without a time sorts first.
        return textAt(a, "_created_at").value_or(QString())
            < textAt(b, "_created_at").value_or(QString());
    });
    // Matching by id keeps a second call from doubling records: with A in memory and A, B stored,
    // A is replaced in its place and B is appended.
    for (json &record : restored) {
        const auto id = textAt(record, "client_message_id");
        const auto known = std::find_if(m_pending.begin(), m_pending.end(), [&](const json &p) {
            return textAt(p, "client_message_id") == id;
        });
        if (known != m_pending.end())
            *known = std::move(record);
        else
            m_pending.push_back(std::move(record));
    }
}

void ChatStore::saveDraft(const QString &text)
{
    m_draft = text;
    // Without a timeline there is no key to write under; the text stays in m_draft, where
    // loadDrafts() leaves it alone.
    if (m_timelineId.isEmpty() || m_disposed)
        return;
    // Every keystroke would rewrite and sync the preferences file on the UI thread.
    m_draftUnsaved = true;
    m_timers->start(m_draftDebounce, ChatTimer::DraftDebounce, draftDelay);
}

// Called by the debounce timer, at application exit and from dispose(); m_draftUnsaved lets the
// calls after the first return without writing. An empty draft is written as well, replacing the
// older text.
void ChatStore::writeDraft()
{
    m_draftDebounce.stop();
    if (!m_draftUnsaved || m_timelineId.isEmpty())
        return;
    m_draftUnsaved = false;
    m_preferencesOpen = true;
    if (!m_preferences->setString(storagePrefix() + QStringLiteral(".draft"), m_draft))
        qCWarning(lcStore) << "draft not kept on the device";
}

QCoro::Task<void> ChatStore::send(QString text, std::optional<QString> replyTo,
                                  std::optional<QString> fileId, std::optional<json> filePreview)
{
    if (text.trimmed().isEmpty() && !fileId)
        co_return;
    // 8 random bytes become 16 hex digits. This id names the record in m_pending, in its
    // preferences key and in m_inFlight.
    const QString clientMessageId = QString::fromLatin1(m_random->bytes(8).toHex());
    json record = json::object();
    record["client_message_id"] = clientMessageId.toStdString();
    record["channel"] = "official";
    record["text"] = text.toStdString();
    record["reply_to_message_id"] = nullptr;
    if (replyTo)
        record["reply_to_message_id"] = replyTo->toStdString();
    record["asset_id"] = nullptr;
    if (fileId)
        record["file_id"] = fileId->toStdString();
    // Keys that begin with an underscore are for this device only; retry() leaves them out of the
    // request.
    record["_created_at"] = m_timers->now().toUTC().toString(Qt::ISODateWithMs).toStdString();
    if (filePreview)
        record["_file"] = *filePreview;
    // The whole replied message is copied into the record, so its preview does not depend on that
    // message being loaded later. A reply to a message not in the history simply has no preview.
    if (replyTo) {
        const auto replied = std::find_if(m_ordered.begin(), m_ordered.end(), [&](const json &m) {
            return textAt(m, "id") == replyTo;
        });
        if (replied != m_ordered.end())
            record["_reply_preview"] = *replied;
    }
    // Kept in memory and on the device before any request, so a failed or interrupted send leaves
    // a record that can be retried.
    m_pending.push_back(record);
    m_preferencesOpen = true;
    if (!m_preferences->setString(storagePrefix() + QStringLiteral(".pending.") + clientMessageId,
                                  QString::fromStdString(record.dump()))) {
        // Still sent from memory, but the user must know it would not survive a restart.
        m_unsavedPending.insert(clientMessageId);
        m_error = unsavedPendingText();
    }
    notifyChanged();
    co_await retry(clientMessageId);
}

QCoro::Task<void> ChatStore::retry(QString clientMessageId)
{
    // One attempt per record at a time; a second call during the request would post the same
    // message twice.
    if (m_inFlight.contains(clientMessageId))
        co_return;
    const auto found = pendingRecord(clientMessageId);
    if (found == m_pending.end())
        co_return;
    // Set before the first wait, so a call arriving meanwhile already sees it.
    m_inFlight.insert(clientMessageId, true);
    m_refusals.remove(clientMessageId);
    notifyChanged();

    json body = json::object();
    for (auto it = found->begin(); it != found->end(); ++it) {
        // Of a record with "text", "_created_at" and "_file", only "text" goes to the service.
        if (!it.key().starts_with('_'))
            body[it.key()] = it.value();
    }
    body["channel"] = "official";
    QString path = QStringLiteral("/api/chat/messages");
    const auto file = body.find("file_id");
    // A non-null "file_id" selects the file endpoint, and "asset_id" is left out there. Everything
    // else goes out as a plain message.
    if (file != body.end() && !file->is_null()) {
        body.erase("asset_id");
        path = QStringLiteral("/api/chat/files/send");
    }

    QPointer<ChatStore> self(this);
    try {
        if (!m_client)
            throw TransportError(QStringLiteral("client closed"));
        const json created = co_await m_client->request(path, body);
        if (!self)
            co_return;
        // The answer is the created message and enters the history at once, without waiting for
        // the live connection to deliver it.
        merge(created);
        scheduleCache();
        if (!m_initialized) {
            // The service answers: finish the start-up that has been failing now.
            m_reconnect.stop();
            runDetached(initialize());
        } else if (!m_connected) {
            // connect() returns at once while m_reconnect is running. The service has just
            // answered, so the rest of the back-off is cut short.
            m_reconnect.stop();
            m_cooldown.stop();
            runDetached(connect());
            runDetached(synchronize());
        }
    } catch (const MessageQuotaReached &quota) {
        if (!self)
            co_return;
        // The quota text is shown for the whole store as well as kept for this record; other
        // refusals are kept for the record alone.
        m_error = quota.detail();
        m_refusals.insert(clientMessageId, quota.detail());
    } catch (const MessageError &refused) {
        if (!self)
            co_return;
        m_refusals.insert(clientMessageId, refused.text());
    } catch (...) {
        if (!self)
            co_return;
        // No refusal is noted here, so the record counts as waiting rather than turned down.
        qCDebug(lcStore) << "send failed, kept pending:" << currentErrorKind();
    }
    m_inFlight.remove(clientMessageId);
    notifyChanged();
}

// Each call starts the single-shot timer anew, so a burst of changes ends in one snapshot, taken
// from the state at the time it fires.
void ChatStore::scheduleCache()
{
    if (!m_client || !m_client->token() || !m_cacheEnabled || m_disposed)
        return;
    m_timers->start(m_debounce, ChatTimer::CacheDebounce, debounceDelay);
}

void ChatStore::persistCache()
{
    if (!m_session || !m_cacheEnabled || !m_client || !m_client->token())
        return;
    // Only the newest 100 messages are kept. With 130 loaded, `first` is 30 and "has_more" is true
    // whatever the service said, because the 30 left out must be loadable again. With 60 loaded,
    // `first` is 0; the size test also keeps the unsigned subtraction from wrapping.
    const bool hasMore = m_hasMore || m_ordered.size() > std::size_t(cacheLimit);
    const std::size_t first
        = m_ordered.size() > std::size_t(cacheLimit) ? m_ordered.size() - cacheLimit : 0;
    // The same text as one document's compact encoding, written piece by piece: copying the
    // history's records into a document first would cost as much as encoding them.
    std::string text = R"({"token":)";
    // Goes through the JSON encoder for its quotes and escapes.
    text += json(m_client->token()->toStdString()).dump();
    text += R"(,"session":)";
    text += m_session->dump();
    text += R"(,"cursor":)";
    text += std::to_string(m_cursor);
    text += hasMore ? R"(,"has_more":true,"messages":[)" : R"(,"has_more":false,"messages":[)";
    for (std::size_t i = first; i < m_ordered.size(); ++i) {
        if (i != first)
            text += ',';
        text += m_ordered[i].dump();
    }
    text += "]}";
    // Only the newest snapshot waits; an older one never overwrites it.
    m_queuedWrite = QString::fromStdString(text);
    // A running drainWrites() finds the new snapshot in its next round; starting a second one
    // would let two writes overlap.
    if (!m_writing)
        runDetached(drainWrites());
}

QCoro::Task<void> ChatStore::drainWrites()
{
    m_writing = true;
    // The last write comes from dispose() at exit; the process waits for it.
    const ExitHold hold;
    QPointer<ChatStore> self(this);
    // Local copies keep the secure store and the key usable even if this object is deleted during
    // a write.
    const auto store = m_secureStore;
    const QString key = cacheKey();
    while (self && m_queuedWrite) {
        const QString text = *m_queuedWrite;
        // Emptied before the wait, so a snapshot queued during the write is noticed by the loop
        // condition.
        m_queuedWrite.reset();
        if (!m_cacheEnabled)
            continue;
        try {
            co_await store->write(key, text);
        } catch (...) {
            // A failed cache write only costs the quick start next time.
            qCWarning(lcStore) << "cache write failed:" << currentErrorKind();
        }
    }
    if (!self)
        co_return;
    // Cleared before the signal, because clearCache() checks it again when the signal wakes it.
    m_writing = false;
    Q_EMIT writesSettled();
}

QString ChatStore::unsavedPendingText()
{
    return QStringLiteral("这条消息未能保存到本机，发出之前退出应用会丢失。");
}

// The order matters: writing is switched off and the queue emptied, then a running write is
// awaited, and only then is the entry removed. Removed earlier, it could be written again by that
// write. Drafts and pending records in the preferences are not touched.
QCoro::Task<void> ChatStore::clearCache()
{
    m_cacheEnabled = false;
    m_debounce.stop();
    m_queuedWrite.reset();
    QPointer<ChatStore> self(this);
    const auto store = m_secureStore;
    const QString key = cacheKey();
    while (self && m_writing)
        co_await qCoro(this, &ChatStore::writesSettled);
    co_await store->remove(key);
}

// The draft and the last snapshot need the client's origin and token, so both are written before
// the client is closed. Further calls do nothing.
void ChatStore::dispose()
{
    if (m_disposed)
        return;
    writeDraft();
    m_debounce.stop();
    persistCache();
    // From here on frame(), disconnected(), connect() and a start-up resuming from a wait return
    // early.
    m_disposed = true;
    m_reconnect.stop();
    m_heartbeat.stop();
    m_watchdog.stop();
    m_cooldown.stop();
    dropSocket();
    if (m_client)
        m_client->close();
    // Cuts off only the receivers of changed(); writesSettled() stays connected, as clearCache()
    // may still be waiting for the last write.
    QObject::disconnect(this, &ChatStore::changed, nullptr, nullptr);
}

} // namespace zhixiu
