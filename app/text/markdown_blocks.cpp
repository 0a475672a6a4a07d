/*
 * Draws task check boxes, lays out list items beside painted markers, and runs a horizontal scroll
 * bar that is created on demand. The room ListBlock reserves when an item is added and the
 * positions it paints at come from the same font measurements, so the two must change together. A
 * widget using SideScroll calls place() with its overflow, shifts its painting by offset(), and
 * offers wheel events to wheel().
 */
#include "text/markdown_blocks.h"

#include "ui/theme.h"

#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace zhixiu {

namespace {

int checkBoxSide(const QFont &font)
{
    return int(std::round(QFontMetricsF(font).capHeight())) + 2;
}

} // namespace

int checkBoxWidth(const QFont &font)
{
    // Both parts are rounded to whole pixels: a cap height of 9.4 gives a side of 9 + 2 = 11, and
    // a space of 3.6 adds 4, so the width is 15.
    return checkBoxSide(font)
        + int(std::ceil(QFontMetricsF(font).horizontalAdvance(QLatin1Char(' '))));
}

void paintCheckBox(QPainter &painter, const QFont &font, qreal x, qreal baseline, TaskCheck check)
{
    if (check == TaskCheck::None)
        return;
    // A rounded box a little taller than a capital letter, sitting on the baseline: drawn, not
    // a glyph, so that it looks the same whichever fonts the system has.
    const qreal side = checkBoxSide(font);
    const QRectF box(x, baseline - side, side, side);
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (check == TaskCheck::Done) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.primary);
        painter.drawRoundedRect(box, 2, 2);
        QPainterPath tick;
        tick.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
        tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.72);
        tick.lineTo(box.left() + side * 0.78, box.top() + side * 0.3);
        painter.setPen(QPen(colors.onPrimary, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
    } else {
        painter.setPen(QPen(colors.onSurfaceVariant, 1.5));
        painter.setBrush(Qt::NoBrush);
        // The 1.5 px pen straddles its path, so insetting by half of it keeps the outline inside
        // the same square that the filled box covers.
        painter.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 2, 2);
    }
    painter.restore();
}

ListBlock::ListBlock(const QFont &font, QWidget *parent)
    : QWidget(parent)
    , m_rows(new QVBoxLayout(this))
{
    // The font has to be in place before the first addItem(), which measures the marker with
    // font().
    if (font != this->font())
        setFont(font);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
}

QVBoxLayout *ListBlock::addItem(const QString &marker, TaskCheck check)
{
    auto *column = new QVBoxLayout;
    const int box = check == TaskCheck::None ? 0 : checkBoxWidth(font());
    // A marker 12.3 px wide with a 15 px check box gives a left margin of 13 + 15 = 28.
    // paintEvent() starts the box at the same rounded-up 13, so the item's blocks begin just after
    // it.
    column->setContentsMargins(
        int(std::ceil(QFontMetricsF(font()).horizontalAdvance(marker))) + box, 0, 0, 0);
    column->setSpacing(8);
    m_rows->addLayout(column);
    m_markers.append(marker);
    m_checks.append(check);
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
        const qreal baseline = row.top() + ascent;
        painter.drawText(QPointF(0, baseline), m_markers.at(i));
        paintCheckBox(painter, font(),
                      std::ceil(QFontMetricsF(font()).horizontalAdvance(m_markers.at(i))), baseline,
                      m_checks.at(i));
    }
}

SideScroll::SideScroll(QWidget *owner)
    : m_owner(owner)
{ }

QScrollBar *SideScroll::ensureBar()
{
    if (!m_bar) {
        m_bar = new QScrollBar(Qt::Horizontal, m_owner);
        m_bar->setSingleStep(20);
        m_bar->setRange(0, 0);
        m_bar->hide();
        // The owner paints the content itself, so each move of the bar has to repaint it with the
        // new offset().
        QObject::connect(m_bar, &QScrollBar::valueChanged, m_owner, qOverload<>(&QWidget::update));
    }
    return m_bar;
}

// Creates the bar if there is none yet, because the height comes from its size hint.
int SideScroll::barHeight()
{
    return ensureBar()->sizeHint().height();
}

void SideScroll::place(const QRect &area, int overflow)
{
    if (overflow <= 0) {
        if (m_bar) {
            m_bar->hide();
            // An empty range also puts the value back to 0, so offset() stops shifting content
            // that now fits.
            m_bar->setRange(0, 0);
        }
        return;
    }
    QScrollBar *bar = ensureBar();
    // The range equals the hidden width: content of 420 px in a 300 px view overflows by 120, so
    // the offset runs from 0 to 120.
    bar->setRange(0, overflow);
    bar->setPageStep(area.width());
    bar->setGeometry(area);
    bar->show();
}

int SideScroll::offset() const
{
    return m_bar ? m_bar->value() : 0;
}

bool SideScroll::wheel(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    const bool sideways = std::abs(delta.x()) > std::abs(delta.y())
        || event->modifiers().testFlag(Qt::ShiftModifier);
    // Returning false leaves the event to the caller. A turn of (10, 30) without Shift counts as
    // vertical and is not taken, and neither is one of equal parts.
    if (!sideways || !m_bar || m_bar->maximum() == 0)
        return false;
    QCoreApplication::sendEvent(m_bar, event);
    return true;
}

} // namespace zhixiu
