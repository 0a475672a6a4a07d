#include "chat/chat_search.h"

#include "chat/message_card.h"
#include "chat/message_card_parts.h"
#include "platform/awaiting.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "text/agent_markdown.h"
#include "text/text_match.h"
#include "ui/shown_name.h"

#include <algorithm>

namespace zhixiu {

using json = nlohmann::ordered_json;
using card::textOf;

QString searchableText(const json &record)
{
    QStringList parts;
    const QString text = textOf(record, "text");
    if (!text.isEmpty()) {
        parts << (textOf(record, "author") == QLatin1String("user")
                      ? text
                      : AgentMarkdown::plainTextOf(text));
    }
    if (const QString caption = textOf(record, "caption"); !caption.isEmpty())
        parts << caption;
    if (card::isFileLike(record)) {
        for (const char *key : {"filename", "title"}) {
            if (const QString name = shownName(textOf(record, key)); !name.isEmpty())
                parts << name;
        }
    }
    const auto quoted = record.find("reply_preview");
    if (quoted != record.end() && quoted->is_object())
        parts << messagePreview(*quoted);
    // Fields stand on lines of their own, so that no match runs from one into the next.
    return parts.join(QLatin1Char('\n'));
}

ChatSearch::ChatSearch(ChatStore *store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    // Only what changed is matched again; the rest of the history keeps its folded text.
    connect(store, &ChatStore::messagePlaced, this, [this](const QString &id) {
        m_folded.remove(id);
        if (!m_needle.isEmpty())
            place(id);
    });
    connect(store, &ChatStore::historyReset, this, [this] {
        m_folded.clear();
        if (!m_needle.isEmpty())
            refresh();
    });
    // A change ends a batch (a page of older history comes in whole): a first match is
    // taken, newest first, only then.
    connect(store, &ChatStore::changed, this, [this] {
        if (!m_needle.isEmpty())
            adopt(m_matches, currentId(), true);
    });
}

ChatSearch::~ChatSearch() = default;

void ChatSearch::setQuery(const QString &query)
{
    ++m_generation;
    m_busy = false;
    m_query = query;
    m_needle = foldedForMatch(query.trimmed());
    m_current = -1;
    if (m_needle.isEmpty())
        m_folded.clear();
    refresh();
}

std::optional<QString> ChatSearch::currentId() const
{
    if (m_current < 0 || m_current >= m_matches.size())
        return std::nullopt;
    return m_matches.at(m_current);
}

bool ChatSearch::older()
{
    if (m_current + 1 >= m_matches.size())
        return false;
    moveTo(m_current + 1);
    return true;
}

bool ChatSearch::newer()
{
    if (m_current <= 0)
        return false;
    moveTo(m_current - 1);
    return true;
}

QString ChatSearch::status() const
{
    if (m_needle.isEmpty())
        return QString();
    if (m_matches.isEmpty())
        return QStringLiteral("没有找到");
    return QStringLiteral("第 %1 条，共 %2 条").arg(m_current + 1).arg(m_matches.size());
}

bool ChatSearch::moreHistory() const
{
    return m_store && m_store->hasMore();
}

void ChatSearch::cancel()
{
    if (!m_busy)
        return;
    ++m_generation;
    m_busy = false;
    Q_EMIT changed();
}

QCoro::Task<void> ChatSearch::searchOlder()
{
    if (m_busy || m_needle.isEmpty() || !m_store)
        co_return;
    QPointer<ChatSearch> self(this);
    const int generation = m_generation;
    const auto current = [&] {
        return self && self->m_generation == generation;
    };
    m_busy = true;
    Q_EMIT changed();
    const QString oldest = m_matches.isEmpty() ? QString() : m_matches.last();
    while (m_store) {
        if (!m_matches.isEmpty() && m_matches.last() != oldest) {
            // Without an earlier match the first one found is the current one already.
            if (!oldest.isEmpty())
                moveTo(int(m_matches.indexOf(oldest)) + 1);
            break;
        }
        if (!m_store->hasMore())
            break;
        // A page already on its way (the list's button, a quote jump) is waited for.
        if (m_store->loadingOlder()) {
            co_await platform::emittedOrGone(m_store.data(), &ChatStore::changed);
            if (!current())
                co_return;
            continue;
        }
        const size_t count = m_store->messages().size();
        co_await m_store->older();
        if (!current())
            co_return;
        // A failed page shows the store's error; searching on would ask again at once.
        if (m_store && m_store->messages().size() == count)
            break;
    }
    m_busy = false;
    Q_EMIT changed();
}

const QString &ChatSearch::folded(const QString &id, const json &record)
{
    auto it = m_folded.find(id);
    if (it == m_folded.end())
        it = m_folded.insert(id, foldedForMatch(searchableText(record)));
    return *it;
}

void ChatSearch::refresh()
{
    QStringList matches;
    if (!m_needle.isEmpty() && m_store) {
        // Newest first: the history is kept oldest first.
        const auto &messages = m_store->messages();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            const QString id = textOf(*it, "id");
            if (folded(id, *it).contains(m_needle))
                matches << id;
        }
    }
    adopt(std::move(matches), currentId(), true);
}

void ChatSearch::place(const QString &id)
{
    if (!m_store)
        return;
    QStringList matches = m_matches;
    matches.removeOne(id);
    const std::optional<std::size_t> at = m_store->indexOf(id);
    if (at && folded(id, m_store->messages()[*at]).contains(m_needle)) {
        // Before the first match that stands earlier in the history.
        const auto before
            = std::partition_point(matches.begin(), matches.end(), [&](const QString &match) {
                  return m_store->indexOf(match).value_or(0) > *at;
              });
        matches.insert(before, id);
    }
    adopt(std::move(matches), currentId(), false);
}

void ChatSearch::adopt(QStringList matches, const std::optional<QString> &was, bool pickFirst)
{
    m_matches = std::move(matches);
    m_current = was ? int(m_matches.indexOf(*was)) : -1;
    // The first match of a query (or the next one, when the current message went with a new
    // timeline) becomes the current one, newest first.
    const bool first = pickFirst && m_current < 0 && !m_matches.isEmpty();
    if (first)
        m_current = 0;
    Q_EMIT changed();
    if (first)
        Q_EMIT currentMoved(m_matches.first());
}

void ChatSearch::moveTo(int index)
{
    m_current = index;
    Q_EMIT changed();
    Q_EMIT currentMoved(m_matches.at(index));
}

} // namespace zhixiu
