#include "ui/card.h"

#include "ui/theme.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace zhixiu::ui {

Card::Card(int inset, QWidget *parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(inset, inset, inset, inset);
    m_layout->setSpacing(0);
}

void Card::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

FilledCard::FilledCard(int inset, QWidget *parent)
    : Card(inset, parent)
{ }

void FilledCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(currentTheme().colors.surfaceContainerHighest);
    painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
}

OutlinedCard::OutlinedCard(int inset, QWidget *parent)
    : Card(inset, parent)
{ }

void OutlinedCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &colors = currentTheme().colors;
    painter.setPen(QPen(colors.outlineVariant, 1.0));
    painter.setBrush(colors.surface);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius,
                            kCornerRadius);
}

} // namespace zhixiu::ui
