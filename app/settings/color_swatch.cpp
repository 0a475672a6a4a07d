#include "settings/color_swatch.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace zhixiu {

ColorSwatch::ColorSwatch(QRgb color, const QString &name, QWidget *parent)
    : QAbstractButton(parent)
    , m_color(color)
{
    setObjectName(QStringLiteral("color-") + name);
    setCheckable(true);
    // The page decides which colour is current; a press only asks for it.
    setAutoExclusive(false);
    setFixedSize(48, 48);
    setToolTip(name);
    setAccessibleName(name);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::toggled, this, [this] { update(); });
}

void ColorSwatch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(3, 3, -3, -3);
    if (hasFocus()) {
        painter.setPen(QPen(ui::currentTheme().colors.onSurface, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgb(m_color));
    painter.drawEllipse(circle);
    if (!isChecked())
        return;
    // A 20 px check mark in the middle.
    const QPointF c = circle.center();
    QPainterPath check;
    check.moveTo(c + QPointF(-7, 0));
    check.lineTo(c + QPointF(-2.5, 4.5));
    check.lineTo(c + QPointF(7, -5));
    painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(check);
}

} // namespace zhixiu
