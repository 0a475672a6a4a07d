#include "ui/divider.h"

#include "ui/theme.h"

#include <QEvent>
#include <QPainter>

namespace zhixiu::ui {

Divider::Divider(Qt::Orientation orientation, int space, int thickness, QWidget *parent)
    : QWidget(parent)
    , m_orientation(orientation)
    , m_thickness(thickness)
{
    if (orientation == Qt::Horizontal) {
        setFixedHeight(space);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(space);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = currentTheme().colors.outlineVariant;
    if (m_orientation == Qt::Horizontal)
        painter.fillRect(0, (height() - m_thickness) / 2, width(), m_thickness, color);
    else
        painter.fillRect((width() - m_thickness) / 2, 0, m_thickness, height(), color);
}

void Divider::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

} // namespace zhixiu::ui
