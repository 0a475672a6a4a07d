#include "ui/switch_row.h"

#include "ui/labels.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace zhixiu::ui {

namespace {

constexpr int kTrackWidth = 52;
constexpr int kTrackHeight = 32;

} // namespace

Switch::Switch(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const
{
    return {kTrackWidth + 4, kTrackHeight + 4};
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &colors = currentTheme().colors;
    const QRectF track(2.0, 2.0, kTrackWidth, kTrackHeight);
    const bool on = isChecked();
    QColor trackColor = on ? colors.primary : colors.surfaceContainerHighest;
    QColor thumbColor = on ? colors.onPrimary : colors.outline;
    QColor border = on ? colors.primary : colors.outline;
    if (!isEnabled()) {
        trackColor = withOpacity(on ? colors.onSurface : colors.surfaceContainerHighest, 0.12);
        thumbColor = on ? colors.surface : withOpacity(colors.onSurface, 0.38);
        border = withOpacity(colors.onSurface, 0.12);
    }
    painter.setPen(QPen(border, 2.0));
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track.adjusted(1.0, 1.0, -1.0, -1.0), kTrackHeight / 2.0 - 1.0,
                            kTrackHeight / 2.0 - 1.0);
    const qreal radius = on ? 12.0 : 8.0;
    const qreal centreX = on ? track.right() - 16.0 : track.left() + 16.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(thumbColor);
    painter.drawEllipse(QPointF(centreX, track.center().y()), radius, radius);
    if (hasFocus()) {
        painter.setPen(QPen(colors.secondary, 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.0, 1.0, -1.0, -1.0), 18.0, 18.0);
    }
}

SwitchRow::SwitchRow(const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent)
    , m_switch(new Switch(this))
    , m_subtitle(plainLabel(subtitle, this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 24, 8);
    row->setSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(plainLabel(title, this, TextRole::BodyLarge));
    m_subtitle->setForegroundRole(QPalette::PlaceholderText);
    m_subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    m_switch->setAccessibleName(title);
    m_switch->setAccessibleDescription(subtitle);
    setCursor(Qt::PointingHandCursor);
}

void SwitchRow::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
    m_switch->setAccessibleDescription(subtitle);
}

void SwitchRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())
        && m_switch->isEnabled())
        m_switch->click();
    QWidget::mouseReleaseEvent(event);
}

} // namespace zhixiu::ui
