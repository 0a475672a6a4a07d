#include "ui/filled_card.h"

#include "ui/theme.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace zhixiu::ui {

namespace {

constexpr qreal kCornerRadius = 12.0;

} // namespace

FilledCard::FilledCard(int inset, QWidget *parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(inset, inset, inset, inset);
    m_layout->setSpacing(0);
}

void FilledCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(currentTheme().colors.surfaceContainerHighest);
    painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
}

void FilledCard::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

} // namespace zhixiu::ui
