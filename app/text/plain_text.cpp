/*
 * Shows literal text in a widget whose height depends on its width, and lets the user select and
 * copy it unless it is cut to a line limit. Geometry questions go through layOut(), which lays the
 * text out again only when the width differs from the last one. invalidate() drops that result, so
 * it has to follow a change of text, font or line limit. Selection, hit tests and character
 * rectangles count offsets in the laid-out text, not in m_text, whose line breaks may be longer.
 */
#include "text/plain_text.h"

#include "text/text_accessible.h"
#include "text/text_match.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace zhixiu {
namespace {

// QTextLayout breaks lines at line separators, not at "\n". The pair "\r\n" has to be folded
// first, or it would become two breaks with an empty line between them. "a\r\nb" has 4 characters
// and comes out with 3, so offsets in the result do not fit the original string.
QString laidText(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QChar::LineSeparator);
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

} // namespace

PlainText::PlainText(const QString &text, QWidget *parent)
    : QWidget(parent)
{
    installTextAccessibility();
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout.setTextOption(option);
    m_layout.setCacheEnabled(true);
    setText(text);
}

PlainText::~PlainText() = default;

void PlainText::setText(const QString &text)
{
    // Read before the offsets are reset, since afterwards there is no selection to see. The old
    // offsets mean nothing in the new text, and the signal waits until the new text is in place so
    // that listeners read the new state.
    const bool hadSelection = hasSelection();
    m_text = text;
    m_layout.setText(laidText(text));
    m_anchor = m_cursor = 0;
    invalidate();
    if (hadSelection)
        Q_EMIT selectionChanged();
}

void PlainText::setMaxLines(int lines)
{
    m_maxLines = std::max(0, lines);
    invalidate();
}

void PlainText::setSelectable(bool selectable)
{
    m_selectable = selectable;
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    if (selectable)
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
    clearSelection();
}

QString PlainText::selectedText() const
{
    // Dragging backwards leaves the cursor before the anchor: anchor 7 and cursor 3 give the 4
    // characters from offset 3.
    const int from = std::min(m_anchor, m_cursor);
    QString selected = m_layout.text().mid(from, std::abs(m_cursor - m_anchor));
    selected.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return selected;
}

void PlainText::selectAll()
{
    if (m_selectable && !cut())
        setSelection(0, int(m_layout.text().size()));
}

void PlainText::clearSelection()
{
    setSelection(m_cursor, m_cursor);
}

QString PlainText::shownText() const
{
    QString shown = m_layout.text();
    shown.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return shown;
}

void PlainText::selectRange(int start, int end)
{
    const int length = int(m_layout.text().size());
    // Both ends are clamped on their own and not sorted, so a range given backwards keeps its
    // direction.
    if (m_selectable && !cut())
        setSelection(std::clamp(start, 0, length), std::clamp(end, 0, length));
}

// Returns an empty rectangle for an offset that no laid-out line holds, such as the end of the
// text or a place behind the line limit.
QRect PlainText::characterRect(int offset) const
{
    layOut(width());
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (offset < line.textStart() || offset >= line.textStart() + line.textLength())
            continue;
        // In right-to-left text the next offset lies further left, hence the smaller edge and the
        // absolute width.
        const qreal left = line.cursorToX(offset);
        const qreal right = line.cursorToX(offset + 1);
        return QRectF(std::min(left, right), line.y(), std::abs(right - left), line.height())
            .toAlignedRect();
    }
    return {};
}

void PlainText::invalidate()
{
    // No width equals -1, because layOut() raises the width to at least 1, so the next call lays
    // out anew.
    m_laidWidth = -1;
    m_natural.reset();
    updateGeometry();
    update();
}

// Changes only mutable state, so the const size queries can use it. heightForWidth() may leave the
// lines laid out for some other width than the widget's, which is why painting and hit tests first
// call this with width().
qreal PlainText::layOut(qreal width) const
{
    width = std::max<qreal>(width, 1);
    if (width == m_laidWidth)
        return m_laidHeight;
    m_laidWidth = width;
    m_cutAt.reset();
    m_layout.setFont(font());
    m_layout.beginLayout();
    qreal y = 0;
    int count = 0;
    for (QTextLine line = m_layout.createLine(); line.isValid(); line = m_layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++count;
        // With a limit of 3, a third line ending at offset 40 of 60 sets m_cutAt to that line's
        // start; ending at 60 it leaves m_cutAt empty, as nothing is left out.
        if (m_maxLines > 0 && count == m_maxLines) {
            if (line.textStart() + line.textLength() < m_layout.text().size())
                m_cutAt = line.textStart();
            break;
        }
    }
    m_layout.endLayout();
    m_laidHeight = y;
    return y;
}

// The answer depends on the current width: text cut in a narrow widget may fit, and become
// selectable, once the widget is wider.
bool PlainText::cut() const
{
    layOut(width());
    return m_cutAt.has_value();
}

int PlainText::heightForWidth(int width) const
{
    return int(std::ceil(layOut(width)));
}

QSize PlainText::sizeHint() const
{
    // The natural width is that of the longest line without wrapping. An advance of 100.2 gives
    // 101 and one spare pixel, 102, so that a small difference between the metrics and the layout
    // does not wrap the line.
    if (!m_natural) {
        const QFontMetricsF metrics(font());
        qreal widest = 0;
        for (const QString &line : m_layout.text().split(QChar::LineSeparator))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        const int width = int(std::ceil(widest)) + 1;
        m_natural = QSize(width, heightForWidth(width));
    }
    return *m_natural;
}

QSize PlainText::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    return QSize(std::min(sizeHint().width(), metrics.averageCharWidth() * 4), metrics.height());
}

void PlainText::paintEvent(QPaintEvent *event)
{
    layOut(width());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    if (!m_cutAt) {
        // The selection is added after the marks so that its colours win where the two overlap.
        QList<QTextLayout::FormatRange> selections = markRanges(m_layout.text(), m_marked);
        if (hasSelection()) {
            QTextLayout::FormatRange range;
            range.start = std::min(m_anchor, m_cursor);
            range.length = std::abs(m_cursor - m_anchor);
            range.format.setBackground(palette().brush(QPalette::Highlight));
            range.format.setForeground(palette().brush(QPalette::HighlightedText));
            selections << range;
        }
        m_layout.draw(&painter, QPointF(0, 0), selections, QRectF(event->rect()));
        // Reached with Tab (a document page): a ring shows where the keyboard is.
        if (hasFocus() && (focusPolicy() & Qt::TabFocus)) {
            painter.setPen(QPen(ui::currentTheme().colors.primary, 2.0));
            painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
        return;
    }
    // The lines before the last are drawn as laid out. The last is rebuilt from all the text after
    // m_cutAt, because the laid-out line fits the width by itself and would get no ellipsis.
    const int last = m_layout.lineCount() - 1;
    for (int i = 0; i < last; ++i)
        m_layout.lineAt(i).draw(&painter, QPointF(0, 0));
    const QTextLine line = m_layout.lineAt(last);
    QString rest = m_layout.text().mid(*m_cutAt);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    const QString shown = QFontMetricsF(font()).elidedText(rest, Qt::ElideRight, width());
    painter.setFont(font());
    // drawText() takes the baseline at this point, so the ascent is added to the line's top.
    painter.drawText(QPointF(0, line.y() + line.ascent()), shown);
}

void PlainText::setMarked(const QString &needle)
{
    if (m_marked == needle)
        return;
    m_marked = needle;
    update();
}

void PlainText::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        invalidate();
    else if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

int PlainText::positionAt(QPointF point) const
{
    layOut(width());
    const int count = m_layout.lineCount();
    if (count == 0)
        return 0;
    for (int i = 0; i < count; ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() < line.y() + line.height() || i == count - 1)
            return line.xToCursor(point.x());
    }
    return 0;
}

void PlainText::setSelection(int anchor, int cursor)
{
    if (anchor == m_anchor && cursor == m_cursor)
        return;
    // Moving a bare cursor, say from 3 to 5, repaints but sends no signal, as nothing was or is
    // selected. The old state must be read before the assignments.
    const bool changed = hasSelection() || anchor != cursor;
    m_anchor = anchor;
    m_cursor = cursor;
    update();
    if (changed)
        Q_EMIT selectionChanged();
}

void PlainText::mousePressEvent(QMouseEvent *event)
{
    if (!m_selectable || cut() || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_selecting = true;
    const int position = positionAt(event->position());
    setSelection(position, position);
}

void PlainText::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    setSelection(m_anchor, positionAt(event->position()));
}

void PlainText::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_selecting || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_selecting = false;
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Fills the separate mouse selection that platforms such as X11 have; the normal clipboard is
    // left alone.
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void PlainText::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_selectable || cut() || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    const QString &text = m_layout.text();
    const int position = positionAt(event->position());
    // In "foo bar", offset 5 is inside a word, so the start goes back to 4 and the end on to 7. At
    // offset 4 the start stays. The position is set again because looking backwards moved the
    // finder, and -1 from toNextBoundary() means the text's end.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(position);
    const int start
        = finder.isAtBoundary() ? position : std::max(0, int(finder.toPreviousBoundary()));
    finder.setPosition(position);
    const qsizetype next = finder.toNextBoundary();
    setSelection(start, next < 0 ? int(text.size()) : int(next));
}

void PlainText::keyPressEvent(QKeyEvent *event)
{
    if (m_selectable && event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (m_selectable && event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PlainText::focusInEvent(QFocusEvent *event)
{
    update();
    QWidget::focusInEvent(event);
}

void PlainText::focusOutEvent(QFocusEvent *event)
{
    update();
    // A menu opened on the selection takes focus while it acts on the selection.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        clearSelection();
    QWidget::focusOutEvent(event);
}

void PlainText::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_ownMenu || !m_selectable) {
        // An ignored event goes on to the parent, which can show a menu of its own.
        event->ignore();
        return;
    }
    QMenu menu(this);
    QAction *copyAction = menu.addAction(QStringLiteral("复制"), this, &PlainText::copy);
    copyAction->setEnabled(hasSelection());
    menu.addAction(QStringLiteral("全选"), this, &PlainText::selectAll);
    menu.exec(event->globalPos());
}

void PlainText::copy() const
{
    // Without a selection the clipboard keeps what it holds.
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

} // namespace zhixiu
