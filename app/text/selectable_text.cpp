/*
 * Assembles text with formats and links, and gives widgets selection, copying, link clicks and a
 * keyboard walk over links, while subclasses lay out the cells and answer hit tests. Mouse events
 * turn into positions through positionAt() and linkAt() and end in setSelection(), whose result
 * selectionIn() hands back for painting. Links are numbered in two ways: m_focusedLink is a place
 * in linkSpans(), while m_pressedLink, m_hoveredLink and the signals carry the index stored in the
 * StyledText.
 */
#include "text/selectable_text.h"

#include "text/text_accessible.h"
#include "text/text_match.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace zhixiu {

void StyledText::append(const QString &part, const QTextCharFormat &format, int link)
{
    if (part.isEmpty())
        return;
    const int start = int(text.size());
    text += part;
    // One character replaces one, so lengths and offsets stay as they were; only the new part
    // needs the scan.
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\n'))
            text[i] = QChar::LineSeparator;
    }
    const int length = int(text.size()) - start;
    if (format.isValid() && !format.properties().isEmpty()) {
        if (!formats.isEmpty()) {
            QTextLayout::FormatRange &last = formats.last();
            // A piece that directly follows one of equal format extends that range: 3 characters
            // at 0 and then 2 more give one range of 5. Text without format properties gets no
            // range at all.
            if (last.start + last.length == start && last.format == format) {
                last.length += length;
                return appendLink(start, length, link);
            }
        }
        formats.append({start, length, format});
    }
    appendLink(start, length, link);
}

// Neighbouring pieces of one link become one span even when their formats differ. Pieces of 4 and
// 6 characters from offset 10 give a single span of 10, and so one keyboard stop instead of two.
void StyledText::appendLink(int start, int length, int link)
{
    if (link < 0)
        return;
    if (!links.isEmpty() && links.last().index == link
        && links.last().start + links.last().length == start) {
        links.last().length += length;
        return;
    }
    links.append({start, length, link});
}

int StyledText::linkAt(int position) const
{
    for (const Link &link : links) {
        if (position >= link.start && position < link.start + link.length)
            return link.index;
    }
    return -1;
}

QString StyledText::plainText(int from, int to) const
{
    const int end = to < 0 ? int(text.size()) : std::min(to, int(text.size()));
    // The start is clamped to the end already found, so a `from` beyond `to` gives an empty
    // string.
    const int start = std::clamp(from, 0, end);
    QString out = text.mid(start, end - start);
    out.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return out;
}

SelectableText::SelectableText(QWidget *parent)
    : QWidget(parent)
{
    installTextAccessibility();
    // Moves must arrive without a pressed button too, or the hand cursor and linkHovered() would
    // work only during a drag.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

// Built anew on each call. A place in the list holds only as long as the text does, so code that
// keeps one, as m_focusedLink does, checks it against the size.
QList<SelectableText::LinkSpan> SelectableText::linkSpans() const
{
    QList<LinkSpan> spans;
    for (int cell = 0; cell < cellCount(); ++cell) {
        for (const StyledText::Link &link : cellText(cell).links)
            spans.append({cell, link.start, link.length, link.index});
    }
    return spans;
}

// Each earlier cell counts its length plus 1 for the separator. With cells "ab" and "cde", cell 1
// offset 2 becomes 3 + 2 = 5.
int SelectableText::flatOffset(TextPosition position) const
{
    int offset = 0;
    const int cells = cellCount();
    for (int cell = 0; cell < std::min(position.cell, cells); ++cell)
        offset += int(cellText(cell).text.size()) + 1;
    return offset + std::max(position.offset, 0);
}

// Undoes flatOffset(): with "ab" and "cde", 5 is more than 2, so 3 is taken off and cell 1 offset
// 2 remains. Offset 2 is still the end of cell 0. Anything past the end lands at the end of the
// last cell.
TextPosition SelectableText::positionOfOffset(int offset) const
{
    const int cells = cellCount();
    for (int cell = 0; cell < cells; ++cell) {
        const int length = int(cellText(cell).text.size());
        if (offset <= length || cell == cells - 1)
            return {cell, std::clamp(offset, 0, length)};
        offset -= length + 1;
    }
    return {};
}

void SelectableText::setFocusedLink(int link)
{
    if (m_focusedLink == link)
        return;
    m_focusedLink = link;
    update();
    if (link >= 0) {
        const LinkSpan span = linkSpans().value(link);
        setToolTip(linkTarget(span.index));
        if (hasFocus())
            announceLinkFocus(this, link);
    }
}

void SelectableText::focusInEvent(QFocusEvent *event)
{
    // Tab enters at the first link and Shift+Tab at the last. Other reasons, such as a click or a
    // closing menu, leave the focused link as it is.
    const qsizetype links = linkSpans().size();
    if (links > 0 && event->reason() == Qt::TabFocusReason)
        setFocusedLink(0);
    else if (links > 0 && event->reason() == Qt::BacktabFocusReason)
        setFocusedLink(int(links) - 1);
    QWidget::focusInEvent(event);
}

bool SelectableText::focusNextPrevChild(bool next)
{
    const int links = int(linkSpans().size());
    if (hasFocus() && links > 0) {
        // A target outside the list hands the focus on to another widget. With 3 links and the
        // last in focus, Tab gives 3 and leaves; with none in focus, Tab goes to 0 while Shift+Tab
        // gives -1 and leaves.
        const int target = m_focusedLink < 0 ? (next ? 0 : -1) : m_focusedLink + (next ? 1 : -1);
        if (target >= 0 && target < links) {
            setFocusedLink(target);
            return true;
        }
    }
    return QWidget::focusNextPrevChild(next);
}

bool SelectableText::event(QEvent *event)
{
    // The base call runs the subclass's paintEvent() first, so the ring lands on top of the text
    // without the subclass knowing of it. A link wrapped over several lines gets one outline a
    // line.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Paint && hasFocus() && m_focusedLink >= 0) {
        const QList<LinkSpan> spans = linkSpans();
        if (m_focusedLink < spans.size()) {
            const LinkSpan &span = spans.at(m_focusedLink);
            QPainter painter(this);
            painter.setPen(QPen(ui::currentTheme().colors.primary, 2.0));
            painter.setBrush(Qt::NoBrush);
            for (const QRectF &rect : rangeRects(span.cell, span.start, span.start + span.length))
                painter.drawRect(rect.adjusted(-2, 0, 2, 0));
        }
    }
    return handled;
}

QString SelectableText::selectedText() const
{
    // Positions compare by cell first and then by offset, so a selection dragged backwards comes
    // out in reading order.
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    return textBetween(from, to);
}

void SelectableText::selectAll()
{
    setSelection(TextPosition {}, endPosition());
}

void SelectableText::clearSelection()
{
    setSelection(m_cursor, m_cursor);
}

void SelectableText::setSelection(TextPosition anchor, TextPosition cursor)
{
    if (anchor == m_anchor && cursor == m_cursor)
        return;
    // Taken before the change, so that clearing a selection is signalled as well, while moving a
    // bare cursor is not.
    const bool had = hasSelection();
    m_anchor = anchor;
    m_cursor = cursor;
    update();
    if (had || hasSelection())
        Q_EMIT selectionChanged();
}

void SelectableText::setMarked(const QString &needle)
{
    if (m_marked == needle)
        return;
    m_marked = needle;
    update();
}

QList<QTextLayout::FormatRange> SelectableText::selectionIn(int cell, int length) const
{
    QList<QTextLayout::FormatRange> ranges = markRanges(cellText(cell).text, m_marked);
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    if (from == to || cell < from.cell || cell > to.cell)
        return ranges;
    // A selection from cell 1 offset 3 to cell 3 offset 2 covers cell 1 from 3 to its end, all of
    // cell 2 and the first 2 characters of cell 3. A cell it only touches at the edge gets no
    // range.
    const int start = cell == from.cell ? from.offset : 0;
    const int end = cell == to.cell ? to.offset : length;
    if (end <= start)
        return ranges;
    QTextLayout::FormatRange range;
    range.start = start;
    range.length = end - start;
    range.format.setBackground(palette().brush(QPalette::Highlight));
    range.format.setForeground(palette().brush(QPalette::HighlightedText));
    ranges << range;
    return ranges;
}

// In "one two", offset 5 gives 4 to 7, the second word, and offset 3 gives 3 to 4, the space. The
// finder is placed twice because the backward search moves it; a negative result means there is no
// further boundary.
std::pair<int, int> SelectableText::wordRange(const QString &text, int offset)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(std::clamp(offset, 0, int(text.size())));
    const int start
        = finder.isAtBoundary() ? int(finder.position()) : int(finder.toPreviousBoundary());
    finder.setPosition(std::clamp(offset, 0, int(text.size())));
    int end = int(finder.toNextBoundary());
    if (end < 0)
        end = int(text.size());
    return {std::max(start, 0), end};
}

void SelectableText::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressPoint = event->position().toPoint();
    m_pressedLink = linkAt(event->position());
    m_selecting = true;
    const TextPosition position = positionAt(event->position());
    setSelection(position, position);
}

void SelectableText::mouseMoveEvent(QMouseEvent *event)
{
    const int link = linkAt(event->position());
    setCursor(link >= 0 ? Qt::PointingHandCursor : Qt::IBeamCursor);
    if (link != m_hoveredLink) {
        m_hoveredLink = link;
        Q_EMIT linkHovered(link);
    }
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    // A press on a link selects nothing until the pointer has gone the drag distance, so a
    // slightly shaky click still counts. After that the link is dropped for good, even if the
    // pointer returns. A press beside a link has no such threshold.
    if ((event->position().toPoint() - m_pressPoint).manhattanLength()
        >= QApplication::startDragDistance())
        m_pressedLink = -1;
    if (m_pressedLink < 0)
        setSelection(m_anchor, positionAt(event->position()));
}

void SelectableText::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_selecting) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_selecting = false;
    // Cleared before the signal goes out, so no slot runs with a press still pending. The link is
    // followed only if the release is over the same index and nothing got selected.
    const int pressed = std::exchange(m_pressedLink, -1);
    if (pressed >= 0 && !hasSelection() && linkAt(event->position()) == pressed) {
        Q_EMIT linkActivated(pressed);
        return;
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void SelectableText::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // m_selecting has been false since the first click's release, so moving the pointer now does
    // not disturb the selected word.
    m_pressedLink = -1;
    const auto [from, to] = wordAt(positionAt(event->position()));
    setSelection(from, to);
}

void SelectableText::keyPressEvent(QKeyEvent *event)
{
    const bool press = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter
        || event->key() == Qt::Key_Space;
    // The numeric keypad's Enter carries KeypadModifier and is let through; with Ctrl or another
    // modifier the key is not a link press. A held key follows the link once, as its repeats are
    // swallowed.
    if (press && m_focusedLink >= 0 && !(event->modifiers() & ~Qt::KeypadModifier)) {
        const QList<LinkSpan> spans = linkSpans();
        if (m_focusedLink < spans.size() && !event->isAutoRepeat())
            Q_EMIT linkActivated(spans.at(m_focusedLink).index);
        return;
    }
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SelectableText::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(QStringLiteral("复制"), this, &SelectableText::copy);
    // Set once before the menu opens, which is enough because exec() returns only after it has
    // closed.
    copyAction->setEnabled(hasSelection());
    menu.addAction(QStringLiteral("全选"), this, &SelectableText::selectAll);
    menu.exec(event->globalPos());
}

void SelectableText::focusOutEvent(QFocusEvent *event)
{
    // The context menu takes focus while it is open; the selection it acts on must stay.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason) {
        clearSelection();
        // The ring needs both focus and a focused link. Without this reset, a later click into the
        // text would bring the old ring back.
        setFocusedLink(-1);
    }
    QWidget::focusOutEvent(event);
}

void SelectableText::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

} // namespace zhixiu
