#include "chat/markdown_blocks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace zhixiu {

ListBlock::ListBlock(const QFont &font, QWidget *parent)
    : QWidget(parent)
    , m_rows(new QVBoxLayout(this))
{
    setFont(font);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
}

QVBoxLayout *ListBlock::addItem(const QString &marker)
{
    auto *column = new QVBoxLayout;
    column->setContentsMargins(int(std::ceil(QFontMetricsF(font()).horizontalAdvance(marker))), 0,
                               0, 0);
    column->setSpacing(8);
    m_rows->addLayout(column);
    m_markers.append(marker);
    m_columns.append(column);
    return column;
}

void ListBlock::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const qreal ascent = QFontMetricsF(font()).ascent();
    for (qsizetype i = 0; i < m_columns.size(); ++i) {
        const QRect row = m_columns.at(i)->geometry();
        if (row.bottom() < event->rect().top() || row.top() > event->rect().bottom())
            continue;
        painter.drawText(QPointF(0, row.top() + ascent), m_markers.at(i));
    }
}

HorizontalScroller::HorizontalScroller(QWidget *content, QWidget *parent)
    : QWidget(parent)
    , m_content(content)
{
    content->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int HorizontalScroller::heightForWidth(int width) const
{
    const QSize content = m_content->sizeHint();
    return content.height() + (content.width() > width ? barHeight() : 0);
}

QSize HorizontalScroller::sizeHint() const
{
    return m_content->sizeHint();
}

QSize HorizontalScroller::minimumSizeHint() const
{
    return QSize(0, m_content->sizeHint().height());
}

int HorizontalScroller::barHeight() const
{
    if (m_bar)
        return m_bar->sizeHint().height();
    // Asked before the content ever overflowed: the height a bar of this style would have.
    return QScrollBar(Qt::Horizontal).sizeHint().height();
}

void HorizontalScroller::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void HorizontalScroller::place()
{
    const QSize content = m_content->sizeHint();
    const int overflow = content.width() - width();
    if (overflow > 0 && !m_bar) {
        m_bar = new QScrollBar(Qt::Horizontal, this);
        m_bar->setSingleStep(20);
        connect(m_bar, &QScrollBar::valueChanged, this, &HorizontalScroller::place);
    }
    if (overflow > 0) {
        m_bar->setRange(0, overflow);
        m_bar->setPageStep(width());
        m_bar->setGeometry(0, content.height(), width(), m_bar->sizeHint().height());
        m_bar->show();
    } else if (m_bar) {
        m_bar->hide();
        m_bar->setRange(0, 0);
    }
    m_content->setGeometry(m_bar ? -m_bar->value() : 0, 0, std::max(content.width(), width()),
                           content.height());
}

void HorizontalScroller::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    const bool sideways = std::abs(delta.x()) > std::abs(delta.y())
        || event->modifiers().testFlag(Qt::ShiftModifier);
    if (sideways && m_bar && m_bar->isVisible()) {
        QCoreApplication::sendEvent(m_bar, event);
        return;
    }
    event->ignore();
}

bool HorizontalScroller::event(QEvent *event)
{
    // The content's size follows its text; keep the scroll range and layout in step.
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}

} // namespace zhixiu
