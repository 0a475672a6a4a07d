// The message list of the conversation screen: its rows, the return-to-bottom button, the
// highlight and the quote jump.

#include "chat/chat_page.h"
#include "chat/chat_page_parts.h"
#include "chat/message_column.h"
#include "chat/message_time.h"
#include "platform/awaiting.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "ui/log.h"
#include "ui/theme.h"

#include <QApplication>
#include <QEasingCurve>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QCoroTimer>

#include <algorithm>
#include <cmath>

namespace zhixiu {

using json = nlohmann::ordered_json;
using page::seqOf;
using page::textAt;

namespace {

constexpr double kQuoteAlignment = 0.45;
const QString kPendingPrefix = QStringLiteral("pending-");

// The full-width band of one row; tinted while its message is highlighted after a quote jump.
class RowBand : public QWidget
{
public:
    explicit RowBand(QWidget *parent)
        : QWidget(parent)
    { }

    void setStrength(double strength)
    {
        if (m_strength == strength)
            return;
        m_strength = strength;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_strength <= 0.0)
            return;
        QPainter painter(this);
        painter.fillRect(rect(),
                         ui::withOpacity(ui::currentTheme().colors.primary, m_strength * 0.1));
    }

private:
    double m_strength = 0.0;
};

// One row: what it was built from, to tell whether a change of the history shows in it.
class RowSlot : public QWidget
{
public:
    json record;
    bool inFlight = false;
    std::optional<QString> label;
};

std::optional<qint64> createdAt(const json *record)
{
    const auto text = record ? textAt(*record, "created_at") : std::nullopt;
    return text ? parseMessageTime(*text) : std::nullopt;
}

} // namespace

json pendingDisplayRecord(const json &body)
{
    const QString key = textAt(body, "client_message_id").value_or(QString());
    json record = body;
    const json file
        = body.contains("_file") && body["_file"].is_object() ? body["_file"] : json::object();
    const auto fileText = [&](const char *name) -> json {
        const auto found = file.find(name);
        return found != file.end() && found->is_string() ? *found : json();
    };
    const bool hasFile = body.contains("file_id") && !body["file_id"].is_null();
    const bool hasAsset = body.contains("asset_id") && !body["asset_id"].is_null();
    record["id"] = QString(kPendingPrefix + key).toStdString();
    record["_pending_id"] = key.toStdString();
    record["author"] = "user";
    record["kind"] = hasFile ? "file" : (hasAsset ? "document" : "text");
    const json name = fileText("filename");
    record["filename"] = name.is_null() ? json("文件") : name;
    record["title"] = name.is_null() ? json("文档") : name;
    const auto size = file.find("size");
    record["size"] = size != file.end() && size->is_number() ? *size : json(0);
    record["mime"] = fileText("mime");
    record["caption"] = body.contains("text") ? body["text"] : json();
    // The text of an attachment is its caption; keeping both would show it twice.
    if (hasFile || hasAsset)
        record["text"] = "";
    record["created_at"] = body.contains("_created_at") ? body["_created_at"] : json();
    record["reply_preview"] = body.contains("_reply_preview") ? body["_reply_preview"] : json();
    return record;
}

void ChatPage::scheduleRows()
{
    if (m_rowsScheduled)
        return;
    m_rowsScheduled = true;
    // Many store changes in one turn of the event loop (a catch-up page) make one rebuild.
    QTimer::singleShot(0, this, &ChatPage::rebuildRows);
}

int ChatPage::historyCount() const
{
    return m_store ? int(m_store->messages().size()) : 0;
}

int ChatPage::rowIndexOf(const QString &id) const
{
    if (id.startsWith(kPendingPrefix)) {
        const auto found = std::find_if(m_pendingRows.begin(), m_pendingRows.end(),
                                        [&](const json &row) { return textAt(row, "id") == id; });
        return found == m_pendingRows.end() ? -1
                                            : historyCount() + int(found - m_pendingRows.begin());
    }
    const auto index = m_store ? m_store->indexOf(id) : std::nullopt;
    return index ? int(*index) : -1;
}

const json *ChatPage::displayRecord(int index) const
{
    const int history = historyCount();
    if (index < 0)
        return nullptr;
    if (index < history)
        return &m_store->messages()[std::size_t(index)];
    const std::size_t pending = std::size_t(index - history);
    return pending < m_pendingRows.size() ? &m_pendingRows[pending] : nullptr;
}

std::optional<QString> ChatPage::timeLabelAt(int index) const
{
    const bool first = index == 0 && m_store && !m_store->hasMore();
    return messageTimeLabel(createdAt(displayRecord(index)), createdAt(displayRecord(index - 1)),
                            first, m_today, m_clock);
}

bool ChatPage::rowOutdated(int index) const
{
    const auto *slot = static_cast<const RowSlot *>(m_column->rowAt(index));
    if (!slot)
        return false;
    const json *record = displayRecord(index);
    if (!record)
        return true;
    const auto pendingId = textAt(*record, "_pending_id");
    const bool inFlight = pendingId && m_store->inFlight(*pendingId);
    return slot->record != *record || slot->inFlight != inFlight
        || slot->label != timeLabelAt(index);
}

void ChatPage::messagePlaced(const QString &id, bool added)
{
    if (added) {
        if (const auto index = m_store->indexOf(id))
            m_column->insertRows(int(*index), 1);
    }
    m_placedIds.insert(id);
    scheduleRows();
}

void ChatPage::historyReset()
{
    m_column->reset(historyCount() + int(m_pendingRows.size()));
    m_placedIds.clear();
    scheduleRows();
}

QList<int> ChatPage::syncPendingRows()
{
    const int history = historyCount();
    std::vector<json> wanted;
    wanted.reserve(m_store->pending().size());
    for (const json &body : m_store->pending())
        wanted.push_back(pendingDisplayRecord(body));
    const auto idOf = [](const json &record) {
        return textAt(record, "id").value_or(QString());
    };
    QSet<QString> wantedIds;
    for (const json &record : wanted)
        wantedIds.insert(idOf(record));
    // Rows of sends gone (confirmed or deleted) go; the queue keeps its order, so the rows left
    // are the wanted ones in order, with new sends among them.
    for (int at = int(m_pendingRows.size()) - 1; at >= 0; --at) {
        if (!wantedIds.contains(idOf(m_pendingRows[std::size_t(at)]))) {
            m_column->removeRows(history + at, 1);
            m_pendingRows.erase(m_pendingRows.begin() + at);
        }
    }
    QList<int> check;
    for (std::size_t at = 0; at < wanted.size(); ++at) {
        const int index = history + int(at);
        if (at >= m_pendingRows.size() || idOf(m_pendingRows[at]) != idOf(wanted[at])) {
            m_pendingRows.insert(m_pendingRows.begin() + std::ptrdiff_t(at), wanted[at]);
            m_column->insertRows(index, 1);
            // The row after a new one has a new neighbour above.
            check << index + 1;
        } else {
            m_pendingRows[at] = std::move(wanted[at]);
            check << index;
        }
    }
    // Rows the queue no longer has in this order.
    while (m_pendingRows.size() > wanted.size()) {
        m_column->removeRows(history + int(wanted.size()), 1);
        m_pendingRows.pop_back();
    }
    return check;
}

void ChatPage::rebuildRows()
{
    m_rowsScheduled = false;
    if (!m_store)
        return;
    m_rebuildingRows = true;
    QList<int> check = syncPendingRows();
    const int count = historyCount() + int(m_pendingRows.size());
    m_empty->setVisible(count == 0);
    m_list->setVisible(count > 0);

    const qint64 now = m_store->timers()->now().toMSecsSinceEpoch();
    const QDate today = m_clock.local(now).date;
    if (today != m_today || !m_dayTimer.isActive()) {
        // "今天" and "昨天" move on at midnight.
        const bool relabel = m_today.isValid() && today != m_today;
        m_today = today;
        if (relabel) {
            for (QWidget *row : m_column->readingOrder())
                check << m_column->rowHolding(row);
        }
        m_store->timers()->start(m_dayTimer, ChatTimer::DayChange,
                                 std::chrono::milliseconds(m_clock.nextDay(now) - now));
    }
    for (const QString &id : std::as_const(m_placedIds)) {
        if (const auto index = m_store->indexOf(id))
            check << int(*index) << int(*index) + 1;
    }
    m_placedIds.clear();
    if (m_store->hasMore() != m_shownHasMore) {
        // The oldest row's label depends on whether older history exists.
        m_shownHasMore = m_store->hasMore();
        check << 0;
    }
    QList<int> stale;
    for (const int index : std::as_const(check)) {
        if (index >= 0 && !stale.contains(index) && rowOutdated(index))
            stale << index;
    }

    // A rebuilt row (a read receipt, a confirmed send) takes the keyboard focus along.
    QString focusRow;
    QString focusName;
    if (QWidget *focused = QApplication::focusWidget();
        focused && m_column->isAncestorOf(focused)) {
        const int holding = m_column->rowHolding(focused);
        if (holding >= 0 && stale.contains(holding)) {
            focusRow = m_column->idAt(holding);
            focusName = focused->objectName();
        }
    }
    for (const int index : std::as_const(stale))
        m_column->refreshRow(index);
    m_column->relayout();
    m_rebuildingRows = false;
    if (!focusRow.isEmpty()) {
        QWidget *row = m_column->ensureRow(focusRow);
        QWidget *target
            = row && !focusName.isEmpty() ? row->findChild<QWidget *>(focusName) : nullptr;
        if (row && !target)
            target = row->findChild<QWidget *>(QStringLiteral("bubble-") + focusRow);
        if (target)
            target->setFocus(Qt::OtherFocusReason);
        else
            setFocus(Qt::OtherFocusReason);
    }
    scrolled();
}

QWidget *ChatPage::buildRow(int index)
{
    auto *slot = new RowSlot;
    const json *found = displayRecord(index);
    if (!found)
        return slot;
    const json &record = *found;
    const QString id = textAt(record, "id").value_or(QString());
    slot->record = record;
    const auto pendingId = textAt(record, "_pending_id");
    slot->inFlight = pendingId && m_store && m_store->inFlight(*pendingId);
    slot->label = timeLabelAt(index);

    auto *layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (slot->label) {
        auto *time = page::smallLabel(*slot->label, slot);
        time->setObjectName(QStringLiteral("time-") + id);
        time->setAlignment(Qt::AlignCenter);
        time->setContentsMargins(0, 14, 0, 14);
        layout->addWidget(time);
    }
    auto *band = new RowBand(slot);
    band->setObjectName(QStringLiteral("message-row-") + id);
    auto *bandLayout = new QVBoxLayout(band);
    bandLayout->setContentsMargins(0, 4, 0, 4);
    bandLayout->addWidget(new MessageCard(record, this, band));
    if (m_highlightedId == id)
        band->setStrength(highlightStrength());
    layout->addWidget(band);
    return slot;
}

void ChatPage::scrolled()
{
    if (m_checkScheduled)
        return;
    m_checkScheduled = true;
    QTimer::singleShot(0, this, &ChatPage::checkReturnButton);
}

void ChatPage::checkReturnButton()
{
    m_checkScheduled = false;
    if (!m_store || !m_list->isVisible())
        return;
    // The rows: the history followed by the pending sends.
    const int count = m_column->count();
    const double current = offset();
    bool show = false;
    if (count > kReturnThreshold && current > 0.0) {
        const int top = m_column->rowTopAt(count - kReturnThreshold);
        const int rowTop = m_column->mapTo(window(), QPoint(0, top)).y();
        const int areaBottom
            = m_list->viewport()->mapTo(window(), QPoint(0, m_list->viewport()->height())).y();
        show = rowTop >= areaBottom;
    }
    if (show == m_returnVisible && (current >= 1.0 || !m_newMessages))
        return;
    m_returnVisible = show;
    if (current < 1.0)
        m_newMessages = false;
    m_returnButton->setVisible(m_returnVisible);
    labelReturnButton();
    m_returnButton->raise();
}

double ChatPage::highlightCurve(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    const QEasingCurve easeInOut(QEasingCurve::InOutCubic);
    constexpr double rise = 0.24;
    constexpr double hold = 0.16;
    if (t < rise)
        return easeInOut.valueForProgress(t / rise);
    if (t < rise + hold)
        return 1.0;
    return 1.0 - easeInOut.valueForProgress((t - rise - hold) / (1.0 - rise - hold));
}

double ChatPage::highlightStrength() const
{
    if (m_highlight->state() != QAbstractAnimation::Running)
        return 0.0;
    return highlightCurve(m_highlight->currentValue().toDouble());
}

void ChatPage::paintHighlight()
{
    if (!m_highlightedId)
        return;
    if (QWidget *row = m_column->row(*m_highlightedId)) {
        const QString name = QStringLiteral("message-row-") + *m_highlightedId;
        if (auto *band = row->findChild<QWidget *>(name))
            static_cast<RowBand *>(band)->setStrength(highlightStrength());
    }
}

void ChatPage::showQuote(const QString &id)
{
    // A second click on the same quote while its jump runs is the same request.
    if (m_locatingQuote && m_locatingId == id)
        return;
    runDetached(jumpToQuote(id));
}

QCoro::Task<void> ChatPage::jumpToQuote(QString id)
{
    QPointer<ChatPage> self(this);
    const int generation = ++m_quoteGeneration;
    m_locatingQuote = true;
    m_locatingId = id;
    const auto current = [&] {
        return self && self->m_quoteGeneration == generation;
    };
    try {
        QWidget *row = m_column->ensureRow(id);
        while (!row) {
            const auto &messages = m_store->messages();
            if (!m_store->indexOf(id)) {
                // A page already on its way (the button, or an earlier jump) is waited for.
                if (m_store->loadingOlder()) {
                    co_await platform::emittedOrGone(m_store.data(), &ChatStore::changed);
                    if (!current())
                        break;
                    continue;
                }
                if (!m_store->hasMore())
                    break;
                const size_t count = messages.size();
                co_await m_store->older();
                if (!current())
                    break;
                if (m_store->messages().size() == count)
                    break;
                continue;
            }
            // The rows follow the store at the end of this turn.
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            if (!current())
                break;
            if (m_rowsScheduled)
                rebuildRows();
            row = m_column->ensureRow(id);
            break;
        }
        if (current()) {
            if (!row) {
                notice(QStringLiteral("原消息暂时无法定位，请重试。"));
            } else {
                const auto top = m_column->rowTop(id);
                QScrollBar *bar = m_list->verticalScrollBar();
                const int lead = int(std::lround(kQuoteAlignment * m_list->viewport()->height()));
                bar->setValue(std::clamp(*top - lead, bar->minimum(), bar->maximum()));
                m_highlightedId = id;
                m_highlight->stop();
                m_highlight->start();
                paintHighlight();
            }
        }
    } catch (const std::exception &error) {
        qCDebug(lcUi) << "quote jump failed:" << errorKindName(error);
        if (current())
            notice(QStringLiteral("暂时无法定位原消息，请检查连接后重试。"));
    }
    if (current())
        m_locatingQuote = false;
}

} // namespace zhixiu
