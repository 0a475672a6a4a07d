#include "chat/message_column.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>

#include <algorithm>

namespace zhixiu {
namespace {

// The column's own inset and the band around the viewport whose rows are built ahead.
constexpr int kInset = 8;
constexpr int kBuildMargin = 600;
constexpr int kDefaultEstimate = 72;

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

MessageColumn::MessageColumn(QScrollArea *area, Builder builder)
    : m_area(area)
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
        if (buildVisible())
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

void MessageColumn::setRows(const QStringList &ids, const QSet<QString> &stale)
{
    std::vector<Row> rows;
    rows.reserve(ids.size());
    QHash<QString, int> index;
    index.reserve(ids.size());
    for (const QString &id : ids) {
        Row row;
        row.id = id;
        const auto known = m_index.constFind(id);
        if (known != m_index.cend()) {
            Row &old = m_rows[*known];
            // The old height stays as the estimate of a rebuilt row, so the list hardly moves.
            row.height = old.height;
            if (stale.contains(id)) {
                if (old.widget) {
                    old.widget->hide();
                    old.widget->deleteLater();
                }
            } else {
                row.widget = old.widget;
            }
            old.widget = nullptr;
        }
        index.insert(id, int(rows.size()));
        rows.push_back(std::move(row));
    }
    for (Row &old : m_rows) {
        // Deleted later: the row may hold the button whose click changed the list.
        if (old.widget) {
            old.widget->hide();
            old.widget->deleteLater();
        }
    }
    m_rows = std::move(rows);
    m_index = std::move(index);
    m_ids = ids;
    relayout();
}

QWidget *MessageColumn::row(const QString &id) const
{
    const auto found = m_index.constFind(id);
    return found == m_index.cend() ? nullptr : m_rows[*found].widget.data();
}

QWidget *MessageColumn::ensureRow(const QString &id)
{
    const auto found = m_index.constFind(id);
    if (found == m_index.cend())
        return nullptr;
    Row &row = m_rows[*found];
    if (!row.widget) {
        row.widget = m_builder(id);
        row.widget->setParent(this);
        row.height = measure(row.widget);
        row.widget->show();
        relayout();
    }
    return row.widget;
}

std::optional<int> MessageColumn::rowTop(const QString &id) const
{
    const auto found = m_index.constFind(id);
    if (found == m_index.cend())
        return std::nullopt;
    return m_rows[*found].top;
}

QList<QWidget *> MessageColumn::readingOrder() const
{
    QList<QWidget *> order;
    if (m_header && !m_header->isHidden())
        order << m_header;
    for (const Row &row : m_rows) {
        if (row.widget)
            order << row.widget;
    }
    return order;
}

int MessageColumn::builtCount() const
{
    return int(std::count_if(m_rows.begin(), m_rows.end(),
                             [](const Row &row) { return row.widget != nullptr; }));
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

void MessageColumn::place()
{
    const int width = std::max(1, this->width() - 2 * kInset);
    if (width != m_width) {
        // A new width changes every wrapped row.
        m_width = width;
        m_measuredSum = 0;
        m_measuredCount = 0;
        for (Row &row : m_rows) {
            if (row.widget)
                row.height = measure(row.widget);
        }
    }
    m_measuredSum = 0;
    m_measuredCount = 0;
    for (const Row &row : m_rows) {
        if (row.widget) {
            m_measuredSum += row.height;
            ++m_measuredCount;
        }
    }
    const int guess = estimate();
    const int headerHeight = m_header && !m_header->isHidden() ? m_header->sizeHint().height() : 0;
    int content = kInset + headerHeight;
    for (const Row &row : m_rows)
        content += row.height >= 0 ? row.height : guess;
    content += kInset;
    m_contentHeight = content;

    const int viewportHeight = m_area->viewport()->height();
    // Rows rest on the bottom while they do not fill the viewport.
    int y = kInset + std::max(0, viewportHeight - content);
    if (headerHeight > 0) {
        m_header->setGeometry(kInset, y, width, headerHeight);
        y += headerHeight;
    }
    for (Row &row : m_rows) {
        row.top = y;
        const int height = row.height >= 0 ? row.height : guess;
        if (row.widget)
            row.widget->setGeometry(kInset, y, width, height);
        y += height;
    }
    setMinimumHeight(std::max(content, viewportHeight));
    if (this->height() != minimumHeight())
        resize(this->width(), minimumHeight());
}

bool MessageColumn::buildVisible()
{
    QScrollBar *bar = m_area->verticalScrollBar();
    const int top = bar->value() - kBuildMargin;
    const int bottom = bar->value() + m_area->viewport()->height() + kBuildMargin;
    const int guess = estimate();
    bool built = false;
    for (Row &row : m_rows) {
        const int height = row.height >= 0 ? row.height : guess;
        if (row.top + height < top)
            continue;
        if (row.top > bottom)
            break;
        if (row.widget)
            continue;
        row.widget = m_builder(row.id);
        row.widget->setParent(this);
        row.height = measure(row.widget);
        row.widget->show();
        built = true;
    }
    return built;
}

void MessageColumn::relayout()
{
    if (m_placing)
        return;
    m_placing = true;
    QScrollBar *bar = m_area->verticalScrollBar();
    const bool atBottom = m_bottomGap < 1;
    // The first row reaching into the viewport keeps its place on the screen.
    QString anchor;
    int anchorOffset = 0;
    for (const Row &row : m_rows) {
        const int height = row.height >= 0 ? row.height : estimate();
        if (row.top + height > bar->value()) {
            anchor = row.id;
            anchorOffset = row.top - bar->value();
            break;
        }
    }
    for (int pass = 0; pass < 4; ++pass) {
        place();
        if (atBottom)
            bar->setValue(bar->maximum());
        else if (!anchor.isEmpty())
            bar->setValue(m_rows[m_index.value(anchor)].top - anchorOffset);
        if (!buildVisible())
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
        for (Row &row : m_rows) {
            if (row.widget)
                row.height = measure(row.widget);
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
