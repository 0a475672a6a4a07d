// Keyboard focus order of the conversation screen. Rows are built lazily and join the window's
// focus chain when they are built, so Qt's own order puts newer rows after the composer. Tab
// here follows the reading order instead: the widget tree, siblings in the order of their
// parent's layout, and those placed by hand (rows, reply blocks, the floating return button)
// top to bottom, then left to right, after the laid-out ones.

#include "chat/chat_page.h"
#include "chat/message_column.h"

#include <QApplication>
#include <QHash>
#include <QLayout>
#include <QScrollArea>

#include <algorithm>
#include <array>
#include <climits>

namespace zhixiu {

namespace {

// Where a widget reads among its siblings: layout position, top, left, creation order.
using Place = std::array<int, 4>;
using Path = QList<Place>;

void layoutOrder(QLayout *layout, QHash<const QWidget *, int> &order)
{
    for (int i = 0; layout && i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *widget = item->widget())
            order.insert(widget, int(order.size()));
        else if (QLayout *inner = item->layout())
            layoutOrder(inner, order);
    }
}

class ReadingOrder
{
public:
    explicit ReadingOrder(QWidget *root)
        : m_root(root)
    { }

    Path pathOf(QWidget *widget)
    {
        Path path;
        for (QWidget *at = widget; at && at != m_root; at = at->parentWidget())
            path.prepend(placeOf(at));
        return path;
    }

private:
    Place placeOf(QWidget *widget)
    {
        QWidget *parent = widget->parentWidget();
        auto found = m_layouts.find(parent);
        if (found == m_layouts.end()) {
            QHash<const QWidget *, int> order;
            layoutOrder(parent->layout(), order);
            found = m_layouts.insert(parent, order);
        }
        const int laid = found->value(widget, INT_MAX);
        const QPoint position = widget->pos();
        return {laid, position.y(), position.x(), int(parent->children().indexOf(widget))};
    }

    QWidget *m_root;
    QHash<const QWidget *, QHash<const QWidget *, int>> m_layouts;
};

bool tabStop(QWidget *widget, QWidget *window)
{
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->focusProxy()
        && widget->isEnabled() && widget->isVisibleTo(window);
}

struct Stop
{
    Path path;
    QWidget *widget;
};

} // namespace

void ChatPage::buildRowsAroundFocus()
{
    if (m_column->count() == 0)
        return;
    QWidget *focused = QApplication::focusWidget();
    if (!focused || !m_column->isAncestorOf(focused)) {
        // Coming into the list from above or below: its first or last placed row.
        m_column->ensureRowAt(m_column->placedFirst());
        m_column->ensureRowAt(m_column->placedEnd() - 1);
        return;
    }
    const int holding = m_column->rowHolding(focused);
    if (holding < 0)
        return;
    if (holding > m_column->placedFirst())
        m_column->ensureRowAt(holding - 1);
    if (holding + 1 < m_column->placedEnd())
        m_column->ensureRowAt(holding + 1);
}

bool ChatPage::focusNextPrevChild(bool next)
{
    // A row hidden while rows are replaced keeps the focus; the rebuild puts it back.
    if (m_rebuildingRows)
        return true;
    if (!isVisible())
        return QWidget::focusNextPrevChild(next);
    buildRowsAroundFocus();
    QWidget *top = window();
    ReadingOrder order(this);
    QList<Stop> stops;
    for (QWidget *widget : findChildren<QWidget *>()) {
        if (tabStop(widget, top))
            stops.append({order.pathOf(widget), widget});
    }
    if (stops.isEmpty())
        return QWidget::focusNextPrevChild(next);
    const auto before = [](const Stop &a, const Stop &b) {
        return a.path < b.path;
    };
    std::sort(stops.begin(), stops.end(), before);
    QWidget *focused = QApplication::focusWidget();
    qsizetype target;
    const auto exact = std::find_if(stops.cbegin(), stops.cend(),
                                    [focused](const Stop &stop) { return stop.widget == focused; });
    if (exact != stops.cend()) {
        target = (exact - stops.cbegin()) + (next ? 1 : -1);
    } else {
        // The focus is on something Tab does not stop at (or outside): place it by where it
        // reads.
        const Stop here {focused && isAncestorOf(focused) ? order.pathOf(focused) : Path(),
                         focused};
        const qsizetype after
            = std::upper_bound(stops.cbegin(), stops.cend(), here, before) - stops.cbegin();
        target = next ? after : after - 1;
    }
    target = (target % stops.size() + stops.size()) % stops.size();
    QWidget *chosen = stops[target].widget;
    chosen->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    if (m_list->isAncestorOf(chosen))
        m_list->ensureWidgetVisible(chosen, 0, 24);
    return true;
}

} // namespace zhixiu
