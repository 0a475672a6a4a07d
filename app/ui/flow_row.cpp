#include "ui/flow_row.h"

#include <algorithm>

namespace zhixiu::ui {

namespace {

// The size hint within the child's own bounds, so a fixed size wins.
QSize childSize(const QWidget *child)
{
    return child->sizeHint().expandedTo(child->minimumSize()).boundedTo(child->maximumSize());
}

} // namespace

FlowRow::FlowRow(int spacing, QWidget *parent)
    : QWidget(parent)
    , m_spacing(spacing)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FlowRow::addWidget(QWidget *child)
{
    child->setParent(this);
    m_children.append(child);
    updateGeometry();
}

int FlowRow::arrange(int width, bool apply) const
{
    const QMargins margins = contentsMargins();
    const int left = margins.left();
    const int right = std::max(left, width - margins.right());
    int x = left;
    int y = margins.top();
    int rowHeight = 0;
    for (QWidget *child : m_children) {
        const QSize size = childSize(child);
        if (x > left && x + size.width() > right) {
            x = left;
            y += rowHeight + m_spacing;
            rowHeight = 0;
        }
        if (apply)
            child->setGeometry(x, y, size.width(), size.height());
        x += size.width() + m_spacing;
        rowHeight = std::max(rowHeight, size.height());
    }
    return y + rowHeight + margins.bottom();
}

int FlowRow::heightForWidth(int width) const
{
    return arrange(width, false);
}

QSize FlowRow::sizeHint() const
{
    int width = 0;
    for (QWidget *child : m_children)
        width += childSize(child).width();
    width += m_spacing * std::max<qsizetype>(0, m_children.size() - 1);
    const QMargins margins = contentsMargins();
    width += margins.left() + margins.right();
    return {width, arrange(width, false)};
}

QSize FlowRow::minimumSizeHint() const
{
    int widest = 0;
    for (QWidget *child : m_children)
        widest = std::max(widest, childSize(child).width());
    const QMargins margins = contentsMargins();
    const int width = widest + margins.left() + margins.right();
    return {width, arrange(width, false)};
}

void FlowRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange(width(), true);
}

} // namespace zhixiu::ui
