/*
 * Keeps the conversation's messages ordered by seq, along with the connection and account state
 * shown beside them. Events enter through takeIn(), which lets receive() dispatch them by type; a
 * created message passes through merge() to place(), which keeps m_ordered and its index m_seqOf
 * in step. m_cursor marks how far events have been taken in: synchronize() runs catchUp() from
 * there over HTTP and cools down after failures, while older() pages backwards from the first
 * message. Methods that touch members after a co_await first check a QPointer, because the store
 * may be gone by then.
 */
#include "service/chat_store.h"

#include "service/beta_diagnostics.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/json_fields.h"
#include "service/log.h"

#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <stdexcept>

namespace zhixiu {

namespace {

using json = nlohmann::ordered_json;

using json_fields::isObject;
using json_fields::isTrue;
using json_fields::member;

std::optional<QString> textOf(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

std::optional<qint64> integerOf(const json &object, const char *key)
{
    return json_fields::integerAt(object, key);
}

// Throws rather than substituting a default, so callers can use it to reject a malformed event
// before they change any state.
QString requiredText(const json &object, const char *key)
{
    if (auto text = textOf(object, key))
        return *text;
    throw std::invalid_argument(std::string("missing text \"") + key + "\"");
}

qint64 requiredInteger(const json &object, const char *key)
{
    if (auto number = integerOf(object, key))
        return *number;
    throw std::invalid_argument(std::string("missing integer \"") + key + "\"");
}

// Does not check the lookup, so the record must hold an integer "seq"; merge() makes sure of that
// before it calls place().
qint64 seqOfStored(const json &record)
{
    return record.find("seq")->get<qint64>();
}

} // namespace

ChatStore::ChatStore(ChatClient *client, std::shared_ptr<platform::SecureStore> secureStore,
                     std::shared_ptr<platform::Preferences> preferences,
                     std::shared_ptr<platform::SecureRandom> random,
                     std::shared_ptr<ChatTimers> timers, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_secureStore(std::move(secureStore))
    , m_preferences(std::move(preferences))
    , m_random(std::move(random))
    , m_timers(std::move(timers))
{
    // One timeout ends the cooldown; a repeating timer would stay active and synchronize() would
    // refuse to run for good.
    m_cooldown.setSingleShot(true);
    initializeTimers();
}

ChatStore::~ChatStore()
{
    // The socket is deleted after the timers; its last signals must find nothing to do.
    m_disposed = true;
    if (m_socket)
        m_socket->disconnect(this);
}

void ChatStore::notifyChanged()
{
    if (m_disposed)
        return;
    // First: a listener of changed() may end the store.
    noteOutbox();
    Q_EMIT changed();
}

// Finds a message without scanning the history: the id's hash gives candidate seqs, a binary
// search finds each seq, and the id text decides, since hashes can collide and several messages
// may share a seq. Returns m_ordered.size() when the id is unknown. It relies on m_ordered being
// sorted by seq and on m_seqOf having an entry for each message.
std::size_t ChatStore::position(const QString &id) const
{
    const auto [first, last] = m_seqOf.equal_range(qHash(id));
    for (auto known = first; known != last; ++known) {
        const qint64 seq = known->second;
        auto it = std::lower_bound(m_ordered.begin(), m_ordered.end(), seq,
                                   [](const json &a, qint64 s) { return seqOfStored(a) < s; });
        for (; it != m_ordered.end() && seqOfStored(*it) == seq; ++it) {
            if (textOf(*it, "id") == id)
                return std::size_t(it - m_ordered.begin());
        }
    }
    return m_ordered.size();
}

// Yields end() for an unknown id. The iterator does not survive place(), which may erase from or
// insert into m_ordered.
std::vector<nlohmann::ordered_json>::iterator ChatStore::locate(const QString &id)
{
    return m_ordered.begin() + std::ptrdiff_t(position(id));
}

// A linear search is enough, as receiveRead() keeps this list no longer than the list of pending
// messages.
QList<std::pair<QString, QString>>::iterator ChatStore::earlyRead(const QString &id)
{
    return std::find_if(m_earlyReads.begin(), m_earlyReads.end(),
                        [&](const auto &read) { return read.first == id; });
}

std::optional<std::size_t> ChatStore::indexOf(const QString &id) const
{
    const std::size_t found = position(id);
    return found < m_ordered.size() ? std::optional<std::size_t>(found) : std::nullopt;
}

// Inserts or replaces a message so that m_ordered stays sorted and holds an id once. An unchanged
// seq is overwritten in place; a changed one removes the old record and its index entry, then
// inserts anew. Signals are emitted only after both containers agree again, so a listener can look
// messages up.
void ChatStore::place(json record, qint64 seq, const QString &id)
{
    bool moved = false;
    if (const auto it = locate(id); it != m_ordered.end()) {
        const qint64 was = seqOfStored(*it);
        if (was == seq) {
            *it = std::move(record);
            Q_EMIT messagePlaced(id, false);
            return;
        }
        m_ordered.erase(it);
        // Ids of one hash at one seq have equal entries: any of them may go.
        const auto [first, last] = m_seqOf.equal_range(qHash(id));
        m_seqOf.erase(
            std::find_if(first, last, [was](const auto &entry) { return entry.second == was; }));
        moved = true;
    }
    m_seqOf.emplace(qHash(id), seq);
    // New messages almost always arrive newest last.
    if (m_ordered.empty() || seqOfStored(m_ordered.back()) <= seq) {
        m_ordered.push_back(std::move(record));
    } else {
        // upper_bound puts the record behind those of equal seq: adding 5 to 3, 5, 5, 8 places it
        // just before 8, matching the push_back above, which also appends on equality.
        const auto at
            = std::upper_bound(m_ordered.begin(), m_ordered.end(), seq,
                               [](qint64 s, const json &a) { return s < seqOfStored(a); });
        m_ordered.insert(at, std::move(record));
    }
    // A message moving to another place reorders the history.
    if (moved)
        Q_EMIT historyReset();
    else
        Q_EMIT messagePlaced(id, true);
}

// The index and the early receipts go together with the messages, since stale entries would refer
// to records no longer held. Pending messages are left alone.
void ChatStore::clearHistory()
{
    m_ordered.clear();
    m_seqOf.clear();
    m_earlyReads.clear();
    Q_EMIT historyReset();
}

// Takes in a message from the service, whether new, repeated or changed. Id and seq are checked
// first, so a malformed message throws before anything is modified.
void ChatStore::merge(const json &message)
{
    if (!message.is_object())
        throw std::invalid_argument("message is not an object");
    const QString id = requiredText(message, "id");
    const qint64 seq = requiredInteger(message, "seq");

    // A known read time stays: the receipt that came before the message, or the record's own.
    std::optional<QString> readAt;
    // The early receipt is used up here, and it wins over a read time already stored, which in
    // turn wins over the one in the incoming message.
    if (const auto early = earlyRead(id); early != m_earlyReads.end()) {
        readAt = early->second;
        m_earlyReads.erase(early);
    }
    if (const auto current = locate(id); !readAt && current != m_ordered.end())
        readAt = textOf(*current, "agent_read_at");
    if (!readAt)
        readAt = textOf(message, "agent_read_at");

    // Works on a copy because the caller's message is const and is still read below.
    json copy = message;
    if (readAt)
        copy["agent_read_at"] = readAt->toStdString();
    place(std::move(copy), seq, id);

    // The service returns the client's own id for a message sent from here, which ties it to its
    // pending entry; both the list entry and the stored copy are dropped so that it is not shown
    // or sent twice.
    if (const auto clientMessageId = textOf(message, "client_message_id")) {
        const auto gone
            = std::remove_if(m_pending.begin(), m_pending.end(), [&](const json &record) {
                  return textOf(record, "client_message_id") == clientMessageId;
              });
        m_pending.erase(gone, m_pending.end());
        removeStoredPending(*clientMessageId);
        // The message is the service's now; losing its unsaved copy no longer matters.
        if (m_unsavedPending.remove(*clientMessageId) && m_unsavedPending.isEmpty()
            && m_error == unsavedPendingText())
            m_error.reset();
    }
}

void ChatStore::receive(const json &event, const QString &source)
{
    // Recorded before the shape check, so a malformed event also leaves a trace.
    if (m_client) {
        json record;
        record["event"] = "event_received";
        record["source"] = source.toStdString();
        const json *type = member(event, "type");
        record["stage"] = type ? *type : json();
        m_client->diagnostics()->record(std::move(record));
    }
    if (!event.is_object())
        throw std::invalid_argument("event is not an object");

    const QString type = textOf(event, "type").value_or(QString());
    if (type == QLatin1String("message.created")) {
        receiveCreated(event);
    } else if (type == QLatin1String("message.read")) {
        receiveRead(event);
    } else if (type == QLatin1String("sync.ready")) {
        receiveReady(event);
    } else if (type == QLatin1String("service.error")) {
        serviceError(textOf(event, "message"));
    }
    // Reached for unknown types too, which are otherwise ignored. An event that throws skips this
    // call; takeIn() notifies once it gives up on such an event.
    notifyChanged();
}

void ChatStore::receiveCreated(const json &event)
{
    const json *message = member(event, "message");
    if (!message || !message->is_object())
        throw std::invalid_argument("message.created without a message");
    const qint64 seq = requiredInteger(event, "seq");
    // Has to be asked before merge(), after which the id is always known. It keeps a repeated
    // event, for example one arriving by socket and again by HTTP, from announcing the same
    // message twice.
    const bool isNew = !indexOf(requiredText(*message, "id"));
    merge(*message);
    // Moved only after merge() succeeded, so a failed event is still ahead of the cursor and gets
    // fetched again. max() keeps a late, lower seq from moving it back.
    m_cursor = std::max(m_cursor, seq);
    if (isNew && textOf(*message, "author") == QLatin1String("zhixiu"))
        Q_EMIT companionMessage(*message);
    scheduleCache();
}

// Applies a read receipt. If the message is not known yet but something is pending, the receipt
// may belong to a message whose creation event is still to come, so it is kept for merge(). With
// nothing pending it is dropped and only the cursor moves.
void ChatStore::receiveRead(const json &event)
{
    const QString id = requiredText(event, "message_id");
    const QString readAt = requiredText(event, "agent_read_at");
    const qint64 seq = requiredInteger(event, "seq");
    if (const auto it = locate(id); it != m_ordered.end()) {
        (*it)["agent_read_at"] = readAt.toStdString();
        Q_EMIT messagePlaced(id, false);
    } else if (!m_pending.empty()) {
        if (const auto early = earlyRead(id); early != m_earlyReads.end())
            early->second = readAt;
        else
            m_earlyReads.append({id, readAt});
        // At most one receipt per pending message can be of use, so the oldest go first: with two
        // pending, a third receipt pushes out the first.
        while (m_earlyReads.size() > qsizetype(m_pending.size()))
            m_earlyReads.removeFirst();
    }
    m_cursor = std::max(m_cursor, seq);
    scheduleCache();
}

void ChatStore::receiveReady(const json &event)
{
    // A completed handshake proves the connection works, so the next loss starts counting attempts
    // from zero.
    m_reconnectAttempts = 0;
    // The check is required as well as useful: operator[] on a const JSON object must not be given
    // a missing key.
    if (isObject(event, "message_quota"))
        m_messageQuota = event["message_quota"];
    if (isObject(event, "runtime"))
        m_runtime = event["runtime"];
    m_thinking = isTrue(event, "thinking");
    m_modelWaiting = isTrue(event, "model_waiting");
    if (isTrue(event, "model_pending"))
        Q_EMIT modelJobPending();
    if (isObject(event, "user_profile"))
        m_userProfile = event["user_profile"];
    m_profileError = textOf(event, "profile_error");
    m_connected = true;
    m_error.reset();
    if (isObject(event, "attention")) {
        const json &attention = event["attention"];
        // Without a stored version the comparison starts at -1. With version 4 stored, an incoming
        // 3 is ignored as outdated, while another 4 replaces the record.
        const qint64 current = m_attention ? integerOf(*m_attention, "version").value_or(-1) : -1;
        const auto version = integerOf(attention, "version");
        if (version && *version >= current)
            m_attention = attention;
    }
    if (member(event, "service_error"))
        serviceError(textOf(event, "service_error"));
    if (const auto timeline = textOf(event, "timeline_id"))
        timelineMoved(*timeline);
}

void ChatStore::timelineMoved(const QString &timelineId)
{
    // An empty id means no timeline has been adopted yet, so there is nothing to leave. The
    // m_initializing check keeps a second start from running beside the first.
    if (m_timelineId.isEmpty() || timelineId == m_timelineId || m_initializing || m_disposed)
        return;
    qCInfo(lcStore) << "the service moved to another timeline; starting over";
    // Stopped first so that a waiting reconnect does not fire while the store starts over.
    m_reconnect.stop();
    runDetached(initialize());
}

// Gives each failing event a second chance. Say event 42 throws: its identity is remembered and
// the error passed on, which ends catchUp(). When 42 comes again and throws again, it is skipped,
// the cursor moves to 42, and later events get through. A different failing event in between
// replaces the remembered one.
void ChatStore::takeIn(const json &event, const QString &source)
{
    try {
        receive(event, source);
        return;
    } catch (...) {
        // Failing once makes the caller retry (reconnect or catch up again); the same event
        // failing again is skipped, so that one bad event cannot stall the conversation.
        const std::optional<qint64> seq = integerOf(event, "seq");
        // Events without a seq are recognized by the hash of their serialized content instead.
        const std::size_t identity
            = seq ? std::size_t(*seq) : std::hash<std::string> {}(event.dump());
        if (m_failedEvent != identity) {
            m_failedEvent = identity;
            throw;
        }
        qCWarning(lcStore) << "skipping an event that cannot be taken in:" << currentErrorKind();
    }
    m_failedEvent.reset();
    if (m_client) {
        json record;
        record["event"] = "event_skipped";
        const json *type = member(event, "type");
        record["stage"] = type && type->is_string() ? *type : json();
        m_client->diagnostics()->record(std::move(record));
    }
    // An event without a seq has no place in the sequence, so skipping it leaves the cursor alone.
    if (const std::optional<qint64> seq = integerOf(event, "seq")) {
        m_cursor = std::max(m_cursor, *seq);
        scheduleCache();
    }
    notifyChanged();
}

// No text means the service has recovered: the dismissal is forgotten and, as both sides then
// compare equal, the shown error is cleared. The same text reported later is shown again.
void ChatStore::serviceError(std::optional<QString> text)
{
    if (!text)
        m_dismissedServiceError.reset();
    if (text == m_dismissedServiceError)
        m_serviceError.reset();
    else
        m_serviceError = text;
}

void ChatStore::dismissError()
{
    // Copied before the reset below; serviceError() compares later reports with it, so a repeat of
    // the same text stays hidden.
    m_dismissedServiceError = m_serviceError;
    m_error.reset();
    m_serviceError.reset();
    notifyChanged();
}

bool ChatStore::showThinking() const
{
    // While the user's own message is still being sent, the thinking state cannot refer to it yet.
    if (!m_connected || !m_thinking || !m_inFlight.isEmpty())
        return false;
    // Only the newest user message counts: thinking is shown once that one has been read. A
    // history without user messages falls through to true.
    for (auto it = m_ordered.rbegin(); it != m_ordered.rend(); ++it) {
        if (textOf(*it, "author") == QLatin1String("user"))
            return textOf(*it, "agent_read_at").has_value();
    }
    return true;
}

// Runs one catch-up at a time and swallows its failure, turning it into a cooldown during which
// further calls return at once. Before the history is loaded there is no cursor to continue from.
QCoro::Task<void> ChatStore::synchronize()
{
    if (m_disposed || !m_loaded || m_syncing || m_cooldown.isActive())
        co_return;
    m_syncing = true;
    QPointer<ChatStore> self(this);
    try {
        co_await catchUp();
        if (!self)
            co_return;
        m_syncFailures = 0;
    } catch (...) {
        if (!self)
            co_return;
        qCDebug(lcStore) << "catch-up failed:" << currentErrorKind();
        // Counted before startCooldown(), which needs at least 1 to compute its shift.
        ++m_syncFailures;
        if (!m_disposed)
            startCooldown();
    }
    m_syncing = false;
}

// Fetches event pages until one is shorter than eventPageSize. An exception from takeIn() ends the
// run, but events before it have already moved m_cursor, so the next run continues from there.
QCoro::Task<void> ChatStore::catchUp()
{
    const QString timeline = m_timelineId;
    qint64 after = m_cursor;
    QPointer<ChatStore> self(this);
    while (!m_disposed) {
        if (!m_client)
            throw TransportError(QStringLiteral("client closed"));
        const QString path = QStringLiteral("/api/chat/events?after_seq=") + QString::number(after);
        const json page = co_await m_client->request(path);
        // Anything may have happened during the request; a page for a timeline the store has left
        // must not be merged into the new one.
        if (!self || m_disposed || m_timelineId != timeline)
            co_return;
        if (const auto pageTimeline = textOf(page, "timeline_id");
            pageTimeline && *pageTimeline != timeline) {
            timelineMoved(*pageTimeline);
            co_return;
        }
        const json *events = member(page, "events");
        if (!events || !events->is_array())
            throw std::invalid_argument("events page without events");
        for (const json &event : *events)
            takeIn(event, QStringLiteral("http"));
        if (events->size() < std::size_t(eventPageSize))
            co_return;
        // A full page that does not move past `after` would be asked for again forever.
        const std::optional<qint64> last = integerOf(events->back(), "seq");
        if (!last || *last <= after)
            co_return;
        after = *last;
    }
}

void ChatStore::startCooldown()
{
    const int step = std::min(m_syncFailures, 5) - 1;
    // Doubles per failure: 5, 10, 20, 40 seconds, then 80 capped to 60. Limiting the step to 4
    // also keeps the shift from overflowing after many failures.
    const auto seconds = std::min<qint64>(qint64(5) << step, 60);
    m_timers->start(m_cooldown, ChatTimer::Cooldown, std::chrono::seconds(seconds));
}

// Loads the page before the first message held. m_loadingOlder blocks overlapping calls, so each
// way out with the store still alive has to reset it.
QCoro::Task<void> ChatStore::older()
{
    if (!m_hasMore || m_loadingOlder || m_ordered.empty())
        co_return;
    m_loadingOlder = true;
    notifyChanged();
    QPointer<ChatStore> self(this);
    const QString timeline = m_timelineId;
    try {
        if (!m_client)
            throw TransportError(QStringLiteral("client closed"));
        const QString path = QStringLiteral("/api/chat/messages?before_seq=")
            + QString::number(seqOfStored(m_ordered.front()));
        const json page = co_await m_client->request(path);
        if (!self)
            co_return;
        // A page of the timeline the store has since left belongs to no history it shows.
        if (m_timelineId != timeline) {
            m_loadingOlder = false;
            notifyChanged();
            co_return;
        }
        const json *messages = member(page, "messages");
        const json *hasMore = member(page, "has_more");
        // Both fields are checked before the first merge, so a malformed page adds nothing.
        if (!messages || !messages->is_array() || !hasMore || !hasMore->is_boolean())
            throw std::invalid_argument("history page without messages");
        for (const json &message : *messages)
            merge(message);
        // Set only after the whole page was merged; on a failure it stays true and the user can
        // try again. Messages merged twice simply replace themselves.
        m_hasMore = hasMore->get<bool>();
    } catch (...) {
        if (!self)
            co_return;
        qCDebug(lcStore) << "older history failed:" << currentErrorKind();
        m_error = QStringLiteral("历史加载失败，可重试。");
    }
    m_loadingOlder = false;
    notifyChanged();
}

QCoro::Task<void> ChatStore::loadMessageQuota()
{
    QPointer<ChatStore> self(this);
    if (m_disposed || !m_client)
        co_return;
    try {
        json quota = co_await m_client->request(QStringLiteral("/api/account/message-quota"));
        if (!self || m_disposed)
            co_return;
        m_messageQuota = std::move(quota);
        notifyChanged();
    } catch (...) {
        // Logged only, and the previous quota stays. No member is touched here, so no check for a
        // destroyed store is needed.
        qCDebug(lcStore) << "message quota failed:" << currentErrorKind();
    }
}

// Unlike the loaders above it passes failures on to the caller and stores nothing, so it touches
// no member after the request.
QCoro::Task<json> ChatStore::document(QString assetId)
{
    if (!m_client)
        throw TransportError(QStringLiteral("client closed"));
    const QString path = QStringLiteral("/api/chat/assets/")
        + QString::fromLatin1(QUrl::toPercentEncoding(assetId));
    co_return co_await m_client->request(path);
}

} // namespace zhixiu
