#include "chat/message_column.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace zhixiu {
namespace {

// The column's own inset and the band around the viewport whose rows are built ahead.
constexpr int kInset = 8;
constexpr int kBuildMargin = 600;
constexpr int kDefaultEstimate = 72;
// Built rows beyond this many are let go of, farthest from the viewport first.
constexpr std::size_t kKeptRows = 150;
// A widget is at most 16,777,215 px tall; the rows placed at a time stay well below, as their
// estimated heights may fall short. The window of placed rows moves on by this much of it.
constexpr int kMaxPlaced = 8'000'000;
constexpr int kWindowStep = 1'000'000;

// Rows are built as they come near, so their order among the column's children is the order
// they were built in; a reader gets them in the order they stand.
class ColumnAccessible : public QAccessibleWidget
{
public:
    explicit ColumnAccessible(MessageColumn *column)
        : QAccessibleWidget(column, QAccessible::List)
    { }

    QList<QWidget *> rows() const
    {
        return static_cast<const MessageColumn *>(widget())->readingOrder();
    }
    int childCount() const override { return int(rows().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> shown = rows();
        return index >= 0 && index < shown.size()
            ? QAccessible::queryAccessibleInterface(shown.at(index))
            : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child ? int(rows().indexOf(qobject_cast<QWidget *>(child->object()))) : -1;
    }
};

QAccessibleInterface *columnFactory(const QString &, QObject *object)
{
    if (auto *column = qobject_cast<MessageColumn *>(object))
        return new ColumnAccessible(column);
    return nullptr;
}

} // namespace

MessageColumn::MessageColumn(QScrollArea *area, Model model, Builder builder)
    : m_area(area)
    , m_model(std::move(model))
    , m_builder(std::move(builder))
{
    static const bool accessible = [] {
        QAccessible::installFactory(columnFactory);
        return true;
    }();
    Q_UNUSED(accessible);
    setObjectName(QStringLiteral("message-column"));
    QScrollBar *bar = m_area->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar] {
        if (m_placing)
            return;
        // A value clamped by a new range (the viewport shrank) is not the reader moving.
        if (bar->maximum() == m_knownMaximum)
            m_bottomGap = bar->maximum() - bar->value();
        if (slideWindow() || buildVisible(m_bottomGap < 1))
            relayout();
    });
}

MessageColumn::~MessageColumn() = default;

void MessageColumn::setHeader(QWidget *header)
{
    if (m_header == header)
        return;
    if (m_header) {
        m_header->hide();
        m_header->deleteLater();
    }
    m_header = header;
    if (header) {
        header->setParent(this);
        header->show();
        // Shown or hidden by its owner, it takes or gives back its room at the top.
        header->installEventFilter(this);
    }
    relayout();
}

bool MessageColumn::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_header
        && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
        && !m_placing)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void MessageColumn::reset(int count)
{
    refreshAll();
    m_rows.assign(std::size_t(std::max(0, count)), Row());
    m_validPrefix = 0;
    m_measuredSum = 0;
    m_measuredCount = 0;
    m_first = 0;
    m_last = this->count();
    fitWindow(true);
}

void MessageColumn::insertRows(int first, int count)
{
    if (count <= 0)
        return;
    const bool atEnd = m_last == this->count();
    m_rows.insert(m_rows.begin() + first, std::size_t(count), Row());
    for (int &index : m_built) {
        if (index >= first)
            index += count;
    }
    invalidateFrom(first);
    // Rows above the window move it; rows inside it, or after it while it shows the newest, join.
    if (first < m_first)
        m_first += count;
    if (first < m_last || (first == m_last && atEnd))
        m_last += count;
    fitWindow(m_bottomGap < 1);
}

void MessageColumn::removeRows(int first, int count)
{
    if (count <= 0)
        return;
    const int end = first + count;
    for (int index = first; index < end; ++index) {
        release(index);
        setHeight(index, -1);
    }
    m_rows.erase(m_rows.begin() + first, m_rows.begin() + end);
    for (int &index : m_built) {
        if (index >= end)
            index -= count;
    }
    invalidateFrom(first);
    for (int *bound : {&m_first, &m_last}) {
        if (*bound > first)
            *bound -= std::min(count, *bound - first);
    }
}

void MessageColumn::refreshRow(int index)
{
    release(index);
}

void MessageColumn::refreshAll()
{
    while (!m_built.empty())
        release(m_built.back());
}

int MessageColumn::indexOf(const QString &id) const
{
    const int index = m_model.indexOf(id);
    return index >= 0 && index < count() ? index : -1;
}

QWidget *MessageColumn::row(const QString &id) const
{
    const int index = indexOf(id);
    return index < 0 ? nullptr : rowAt(index);
}

QWidget *MessageColumn::rowAt(int index) const
{
    return index >= 0 && index < count() ? m_rows[std::size_t(index)].widget.data() : nullptr;
}

QWidget *MessageColumn::ensureRow(const QString &id)
{
    const int index = indexOf(id);
    return index < 0 ? nullptr : ensureRowAt(index);
}

QWidget *MessageColumn::ensureRowAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    if (index < m_first || index >= m_last) {
        // A row outside the placed ones: they move to start with it, and the viewport goes
        // along, as where it stood is not placed any more.
        m_first = index;
        m_last = count();
        fitWindow(false);
        m_bottomGap = std::max(m_bottomGap, 1);
        m_placing = true;
        place();
        m_area->verticalScrollBar()->setValue(rowTopAt(index));
        m_placing = false;
        relayout();
    }
    if (!rowAt(index)) {
        build(index);
        relayout();
    }
    m_ensured = rowAt(index);
    return m_ensured;
}

std::optional<int> MessageColumn::rowTop(const QString &id) const
{
    const int index = indexOf(id);
    if (index < 0)
        return std::nullopt;
    return rowTopAt(index);
}

int MessageColumn::rowTopAt(int index) const
{
    return rowsTop() + offsetOf(index) - offsetOf(m_first);
}

int MessageColumn::offsetOf(int index) const
{
    if (index <= 0 || m_rows.empty())
        return 0;
    if (index >= count())
        return offsetOf(count() - 1) + heightAt(count() - 1);
    updatePrefix(index);
    const Row &row = m_rows[std::size_t(index)];
    return row.heightsBefore + (index - row.measuredBefore) * estimate();
}

void MessageColumn::fitWindow(bool keepEnd)
{
    while (m_last - m_first > 1 && offsetOf(m_last) - offsetOf(m_first) > kMaxPlaced) {
        if (keepEnd)
            release(m_first++);
        else
            release(--m_last);
    }
}

bool MessageColumn::slideWindow()
{
    QScrollBar *bar = m_area->verticalScrollBar();
    const int first = m_first;
    const int last = m_last;
    const auto rowsWithin = [this](int from, int step, int room) {
        int at = from;
        for (int height = 0; height < room && at + step >= 0 && at + step <= count(); at += step)
            height += heightAt(step < 0 ? at - 1 : at);
        return at;
    };
    if (m_first > 0 && bar->value() < kBuildMargin) {
        m_first = rowsWithin(m_first, -1, kWindowStep);
        fitWindow(false);
    } else if (m_last < count() && bar->value() > bar->maximum() - kBuildMargin) {
        m_last = rowsWithin(m_last, 1, kWindowStep);
        fitWindow(true);
        // The rows in view stay where they are; the new ones wait below them.
        m_bottomGap = std::max(m_bottomGap, 1);
    }
    if (first == m_first && last == m_last)
        return false;
    // What the viewport showed moves by the height the window took in or gave up above it.
    const int value = bar->value() - (offsetOf(m_first) - offsetOf(first));
    m_placing = true;
    place();
    bar->setValue(value);
    m_placing = false;
    return true;
}

int MessageColumn::rowHolding(const QWidget *widget) const
{
    for (const int index : m_built) {
        QWidget *row = m_rows[std::size_t(index)].widget;
        if (row && (row == widget || row->isAncestorOf(widget)))
            return index;
    }
    return -1;
}

QList<QWidget *> MessageColumn::readingOrder() const
{
    QList<QWidget *> order;
    if (m_header && !m_header->isHidden())
        order << m_header;
    for (const int index : m_built) {
        if (QWidget *row = m_rows[std::size_t(index)].widget)
            order << row;
    }
    return order;
}

int MessageColumn::measure(QWidget *widget) const
{
    widget->ensurePolished();
    const int width = std::max(1, this->width() - 2 * kInset);
    const int height
        = widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    return std::max(0, height);
}

int MessageColumn::estimate() const
{
    return m_measuredCount ? int(m_measuredSum / m_measuredCount) : kDefaultEstimate;
}

void MessageColumn::setHeight(int index, int height)
{
    Row &row = m_rows[std::size_t(index)];
    if (row.height == height)
        return;
    if (row.height >= 0) {
        m_measuredSum -= row.height;
        --m_measuredCount;
    }
    if (height >= 0) {
        m_measuredSum += height;
        ++m_measuredCount;
    }
    row.height = height;
    invalidateFrom(index + 1);
}

void MessageColumn::invalidateFrom(int index)
{
    m_validPrefix = std::min(m_validPrefix, index);
}

void MessageColumn::updatePrefix(int index) const
{
    const int last = std::min(index, count() - 1);
    int at = m_validPrefix;
    if (at > last)
        return;
    int heights = 0;
    int measured = 0;
    if (at > 0) {
        const Row &before = m_rows[std::size_t(at - 1)];
        heights = before.heightsBefore + std::max(0, before.height);
        measured = before.measuredBefore + (before.height >= 0 ? 1 : 0);
    }
    for (; at <= last; ++at) {
        Row &row = m_rows[std::size_t(at)];
        row.heightsBefore = heights;
        row.measuredBefore = measured;
        if (row.height >= 0) {
            heights += row.height;
            ++measured;
        }
    }
    m_validPrefix = at;
}

int MessageColumn::heightAt(int index) const
{
    const int height = m_rows[std::size_t(index)].height;
    return height >= 0 ? height : estimate();
}

int MessageColumn::rowsTop() const
{
    return kInset + m_restingGap + m_headerHeight;
}

int MessageColumn::contentHeight() const
{
    return 2 * kInset + m_headerHeight + offsetOf(m_last) - offsetOf(m_first);
}

int MessageColumn::rowBelow(int y) const
{
    int low = m_first;
    int high = m_last;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (rowTopAt(middle) + heightAt(middle) > y)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

void MessageColumn::build(int index)
{
    QWidget *widget = m_builder(index, idAt(index));
    widget->setParent(this);
    m_rows[std::size_t(index)].widget = widget;
    setHeight(index, measure(widget));
    widget->show();
    const auto at = std::lower_bound(m_built.begin(), m_built.end(), index);
    if (at == m_built.end() || *at != index)
        m_built.insert(at, index);
}

void MessageColumn::release(int index)
{
    Row &row = m_rows[std::size_t(index)];
    const auto built = std::lower_bound(m_built.begin(), m_built.end(), index);
    if (built != m_built.end() && *built == index)
        m_built.erase(built);
    if (!row.widget)
        return;
    // Deleted later: the row may hold the button whose click changed the list.
    row.widget->hide();
    row.widget->deleteLater();
    row.widget = nullptr;
}

void MessageColumn::place()
{
    const int width = std::max(1, this->width() - 2 * kInset);
    if (width != m_width) {
        // A new width changes every wrapped row; rows not built are measured again when they are.
        m_width = width;
        for (int index = 0; index < count(); ++index) {
            Row &row = m_rows[std::size_t(index)];
            setHeight(index, row.widget ? measure(row.widget) : -1);
        }
    }
    m_headerHeight = m_header && !m_header->isHidden() ? m_header->sizeHint().height() : 0;
    // Measured rows may have outgrown the estimate the window was fitted with.
    fitWindow(m_bottomGap < 1);
    const int content = contentHeight();
    const int viewportHeight = m_area->viewport()->height();
    // Rows rest on the bottom while they do not fill the viewport.
    m_restingGap = std::max(0, viewportHeight - content);
    if (m_headerHeight > 0)
        m_header->setGeometry(kInset, kInset + m_restingGap, width, m_headerHeight);
    for (const int index : m_built) {
        if (QWidget *row = m_rows[std::size_t(index)].widget)
            row->setGeometry(kInset, rowTopAt(index), width, heightAt(index));
    }
    setMinimumHeight(std::max(content, viewportHeight));
    if (this->height() != minimumHeight())
        resize(this->width(), minimumHeight());
    // The area takes the new range only when it next handles its events; the rows near the
    // viewport are chosen by it now.
    QScrollBar *bar = m_area->verticalScrollBar();
    if (const int maximum = minimumHeight() - viewportHeight; bar->maximum() != maximum)
        bar->setRange(0, maximum);
}

bool MessageColumn::buildVisible(bool fromBottom)
{
    if (m_first >= m_last)
        return false;
    QScrollBar *bar = m_area->verticalScrollBar();
    const int viewport = m_area->viewport()->height();
    bool built = false;
    const auto make = [&](int index) {
        if (!rowAt(index)) {
            build(index);
            built = true;
        }
    };
    // Rows are built outwards from a row whose place on the screen is known, so that heights
    // measured on the way move only the rows beyond them.
    if (fromBottom) {
        for (int index = m_last - 1, below = 0;
             index >= m_first && below <= viewport + kBuildMargin; --index) {
            make(index);
            below += heightAt(index);
        }
    } else {
        const int start = std::min(rowBelow(bar->value()), m_last - 1);
        const int top = rowTopAt(start) - bar->value();
        for (int index = start, y = top; index < m_last && y <= viewport + kBuildMargin; ++index) {
            make(index);
            y += heightAt(index);
        }
        for (int index = start - 1, y = top; index >= m_first && y >= -kBuildMargin; --index) {
            make(index);
            y -= heightAt(index);
        }
    }
    releaseFar();
    return built;
}

void MessageColumn::releaseFar()
{
    if (m_built.size() <= kKeptRows)
        return;
    QScrollBar *bar = m_area->verticalScrollBar();
    const int top = bar->value() - kBuildMargin;
    const int bottom = bar->value() + m_area->viewport()->height() + kBuildMargin;
    QWidget *focused = QApplication::focusWidget();
    std::vector<std::pair<int, int>> far;
    for (const int index : m_built) {
        QWidget *widget = m_rows[std::size_t(index)].widget;
        if (!widget)
            continue;
        const int rowTop = rowTopAt(index);
        const int distance = std::max(top - (rowTop + heightAt(index)), rowTop - bottom);
        // The row holding the focus and the one last asked for stay.
        if (distance > 0 && widget != m_ensured && !(focused && widget->isAncestorOf(focused)))
            far.emplace_back(distance, index);
    }
    std::sort(far.begin(), far.end(), std::greater<>());
    for (const auto &[distance, index] : far) {
        if (m_built.size() <= kKeptRows)
            break;
        release(index);
    }
}

void MessageColumn::relayout()
{
    if (m_placing)
        return;
    m_placing = true;
    QScrollBar *bar = m_area->verticalScrollBar();
    const bool atBottom = m_bottomGap < 1;
    // The first built row reaching into the viewport keeps its place on the screen.
    QPointer<QWidget> anchor;
    int anchorOffset = 0;
    for (const int index : m_built) {
        QWidget *widget = m_rows[std::size_t(index)].widget;
        if (widget && widget->geometry().bottom() >= bar->value()) {
            anchor = widget;
            anchorOffset = widget->y() - bar->value();
            break;
        }
    }
    for (int pass = 0; pass < 4; ++pass) {
        place();
        if (atBottom) {
            bar->setValue(bar->maximum());
        } else if (anchor) {
            const auto found = std::find_if(m_built.begin(), m_built.end(), [&](int index) {
                return m_rows[std::size_t(index)].widget == anchor;
            });
            if (found != m_built.end())
                bar->setValue(rowTopAt(*found) - anchorOffset);
        }
        if (!buildVisible(atBottom))
            break;
    }
    m_knownMaximum = bar->maximum();
    m_bottomGap = bar->maximum() - bar->value();
    m_placing = false;
}

bool MessageColumn::event(QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // A built row changed its size hint (an image arrived, a theme changed the fonts).
        for (const int index : m_built) {
            if (QWidget *row = m_rows[std::size_t(index)].widget)
                setHeight(index, measure(row));
        }
        relayout();
        return true;
    }
    return QWidget::event(event);
}

void MessageColumn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_placing)
        relayout();
}

} // namespace zhixiu
