/*
 * Works out the outbox from the store's unsent records, resends them in order and deletes them on
 * request. Entry states are not stored: outbox derives them on each call from m_pending,
 * m_inFlight, m_refusals and m_connected, and noteOutbox signals only when the result differs from
 * the last one signalled. retryAll takes a record's absence from m_pending as the sign to go on to
 * the next.
 */
#include "service/chat_client.h"
#include "service/chat_store.h"

#include <algorithm>
#include <string>

namespace zhixiu {

namespace {

using json = nlohmann::ordered_json;

QString clientIdOf(const json &record)
{
    const auto it = record.find("client_message_id");
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

} // namespace

// Returns end() when nothing matches. The iterator lasts only until m_pending changes, so look it
// up again after a co_await.
std::vector<json>::iterator ChatStore::pendingRecord(const QString &clientMessageId)
{
    return std::find_if(m_pending.begin(), m_pending.end(),
                        [&](const json &record) { return clientIdOf(record) == clientMessageId; });
}

std::vector<ChatStore::Outgoing> ChatStore::outbox() const
{
    std::vector<Outgoing> entries;
    entries.reserve(m_pending.size());
    for (const json &record : m_pending) {
        Outgoing entry {clientIdOf(record), record, QString(), false};
        // The order of these tests sets the precedence: in flight hides an earlier refusal, and a
        // refusal shows even while offline.
        if (m_inFlight.contains(entry.clientMessageId)) {
            entry.state = QStringLiteral("发送中");
        } else if (const auto refused = m_refusals.constFind(entry.clientMessageId);
                   refused != m_refusals.constEnd()) {
            entry.state = QStringLiteral("发送失败：") + *refused;
            entry.failed = true;
        } else if (!m_connected) {
            entry.state = QStringLiteral("等待网络");
        } else {
            // The service is reachable, yet the record is still here: its last attempt got no
            // answer, or it was left by an earlier run.
            entry.state = QStringLiteral("发送失败：网络错误");
            entry.failed = true;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void ChatStore::noteOutbox()
{
    // The leading element makes the start and end of a retry of all count as a change even when
    // the entries stay the same.
    QStringList shown {m_retryingAll ? QStringLiteral("retrying") : QString()};
    for (const Outgoing &entry : outbox())
        shown << entry.clientMessageId << entry.state;
    if (shown == m_outboxShown)
        return;
    m_outboxShown = shown;
    Q_EMIT outboxChanged();
}

QCoro::Task<void> ChatStore::retryAll()
{
    if (m_retryingAll || m_disposed)
        co_return;
    m_retryingAll = true;
    notifyChanged();
    QStringList order;
    for (const json &record : m_pending)
        order << clientIdOf(record);
    // The store may be destroyed while retry is awaited, so no member may be touched after it
    // until self is checked.
    QPointer<ChatStore> self(this);
    const auto waiting = [this](const QString &id) {
        return pendingRecord(id) != m_pending.end();
    };
    for (const QString &id : std::as_const(order)) {
        if (m_disposed)
            break;
        // Sent by its own retry meanwhile, or deleted.
        if (!waiting(id))
            continue;
        // An earlier record still on its way: a later one must not overtake it.
        if (m_inFlight.contains(id))
            break;
        co_await retry(id);
        if (!self)
            co_return;
        // Still pending after its retry, so the later ones must wait: with A, B and C queued, if B
        // stays, C is not tried.
        if (waiting(id))
            break;
    }
    m_retryingAll = false;
    notifyChanged();
}

bool ChatStore::deletePending(const QString &clientMessageId)
{
    if (m_disposed || m_inFlight.contains(clientMessageId))
        return false;
    const auto found = pendingRecord(clientMessageId);
    if (found == m_pending.end())
        return false;
    m_pending.erase(found);
    m_refusals.remove(clientMessageId);
    removeStoredPending(clientMessageId);
    // Clears the error only if this was the last unsaved record and the error shown is still the
    // one about unsaved records.
    if (m_unsavedPending.remove(clientMessageId) && m_unsavedPending.isEmpty()
        && m_error == unsavedPendingText())
        m_error.reset();
    notifyChanged();
    return true;
}

} // namespace zhixiu
