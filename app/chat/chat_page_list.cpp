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

const json *ChatPage::displayRecord(const QString &id) const
{
    if (id.startsWith(kPendingPrefix)) {
        const auto found = m_pendingRecords.constFind(id);
        return found == m_pendingRecords.cend() ? nullptr : &*found;
    }
    if (!m_store)
        return nullptr;
    const auto seq = m_seqById.constFind(id);
    if (seq == m_seqById.cend())
        return nullptr;
    const auto &messages = m_store->messages();
    const auto found = std::lower_bound(
        messages.begin(), messages.end(), *seq,
        [](const json &message, qint64 wanted) { return seqOf(message) < wanted; });
    if (found == messages.end() || seqOf(*found) != *seq)
        return nullptr;
    return &*found;
}

void ChatPage::rebuildRows()
{
    m_rowsScheduled = false;
    if (!m_store)
        return;
    const auto &messages = m_store->messages();
    const auto &pending = m_store->pending();
    const int count = int(messages.size() + pending.size());
    m_empty->setVisible(count == 0);
    m_list->setVisible(count > 0);

    m_pendingRecords.clear();
    m_seqById.clear();
    m_seqById.reserve(int(messages.size()));
    QStringList ids;
    ids.reserve(count);
    QSet<QString> stale;

    const QDateTime now = QDateTime::currentDateTime();
    if (now.date() != m_labelDay) {
        // "今天" and "昨天" move on at midnight.
        m_labels.clear();
        m_labelDay = now.date();
    }
    QHash<QString, TimeLabel> labels;
    labels.reserve(count);
    std::optional<QString> previous;
    const auto visit = [&](const json &record, const QString &id, int index) {
        const std::optional<QString> created = textAt(record, "created_at");
        const bool first = index == 0 && !m_store->hasMore();
        TimeLabel label = m_labels.value(id);
        if (label.created != created || label.previous != previous || label.first != first
            || !m_labels.contains(id)) {
            label = {created, previous, first, messageTimeLabel(created, previous, first, now)};
        }
        previous = created;
        ids.append(id);
        const auto pendingId = textAt(record, "_pending_id");
        const bool inFlight = pendingId && m_store->inFlight(*pendingId);
        const auto shown = m_shownRecords.constFind(id);
        if (shown == m_shownRecords.cend() || *shown != record
            || m_shownInFlight.value(id) != inFlight || m_labels.value(id).label != label.label)
            stale.insert(id);
        labels.insert(id, std::move(label));
    };
    int index = 0;
    for (const json &message : messages) {
        const QString id = textAt(message, "id").value_or(QString());
        m_seqById.insert(id, seqOf(message));
        visit(message, id, index++);
    }
    for (const json &body : pending) {
        json record = pendingDisplayRecord(body);
        const QString id = textAt(record, "id").value_or(QString());
        const auto placed = m_pendingRecords.insert(id, std::move(record));
        visit(*placed, id, index++);
    }
    m_labels = std::move(labels);
    for (const QString &id : stale) {
        m_shownRecords.remove(id);
        m_shownInFlight.remove(id);
    }
    // A rebuilt row (a read receipt, a confirmed send) takes the keyboard focus along.
    QString focusRow;
    QString focusName;
    if (QWidget *focused = QApplication::focusWidget();
        focused && m_column->isAncestorOf(focused)) {
        for (const QString &id : std::as_const(stale)) {
            QWidget *row = m_column->row(id);
            if (row && row->isAncestorOf(focused)) {
                focusRow = id;
                focusName = focused->objectName();
                break;
            }
        }
    }
    m_rebuildingRows = true;
    m_column->setRows(ids, stale);
    m_rebuildingRows = false;
    if (!focusRow.isEmpty()) {
        QWidget *row = ids.contains(focusRow) ? m_column->ensureRow(focusRow) : nullptr;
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

QWidget *ChatPage::buildRow(const QString &id)
{
    auto *slot = new QWidget;
    const json *found = displayRecord(id);
    if (!found)
        return slot;
    const json &record = *found;
    m_shownRecords.insert(id, record);
    const auto pendingId = textAt(record, "_pending_id");
    m_shownInFlight.insert(id, pendingId && m_store && m_store->inFlight(*pendingId));

    auto *layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (const auto label = m_labels.value(id).label) {
        auto *time = page::smallLabel(*label, slot);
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
    // The rows' ids: the history followed by the pending sends.
    const QStringList &ids = m_column->ids();
    const double current = offset();
    bool show = false;
    if (ids.size() > kReturnThreshold && current > 0.0) {
        const QString &id = ids[ids.size() - kReturnThreshold];
        if (const auto top = m_column->rowTop(id)) {
            const int rowTop = m_column->mapTo(window(), QPoint(0, *top)).y();
            const int areaBottom
                = m_list->viewport()->mapTo(window(), QPoint(0, m_list->viewport()->height())).y();
            show = rowTop >= areaBottom;
        }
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
        QWidget *row = m_column->ids().contains(id) ? m_column->ensureRow(id) : nullptr;
        while (!row) {
            const auto &messages = m_store->messages();
            const bool known = std::any_of(messages.begin(), messages.end(),
                                           [&](const json &m) { return textAt(m, "id") == id; });
            if (!known) {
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
            row = m_column->ids().contains(id) ? m_column->ensureRow(id) : nullptr;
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
