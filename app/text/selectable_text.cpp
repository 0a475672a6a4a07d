#include "text/selectable_text.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace zhixiu {

namespace {

// Assistive technology reads the text as static text; built only when one asks.
class SelectableTextAccessible : public QAccessibleWidget
{
public:
    explicit SelectableTextAccessible(SelectableText *text)
        : QAccessibleWidget(text, QAccessible::StaticText)
    { }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return static_cast<const SelectableText *>(widget())->plainText();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("zhixiu::SelectableText"))
        return new SelectableTextAccessible(static_cast<SelectableText *>(object));
    return nullptr;
}

} // namespace

void StyledText::append(const QString &part, const QTextCharFormat &format, int link)
{
    if (part.isEmpty())
        return;
    const int start = int(text.size());
    text += part;
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\n'))
            text[i] = QChar::LineSeparator;
    }
    const int length = int(text.size()) - start;
    if (format.isValid() && !format.properties().isEmpty()) {
        if (!formats.isEmpty()) {
            QTextLayout::FormatRange &last = formats.last();
            if (last.start + last.length == start && last.format == format) {
                last.length += length;
                return appendLink(start, length, link);
            }
        }
        formats.append({start, length, format});
    }
    appendLink(start, length, link);
}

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
    const int start = std::clamp(from, 0, end);
    QString out = text.mid(start, end - start);
    out.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return out;
}

SelectableText::SelectableText(QWidget *parent)
    : QWidget(parent)
{
    static const bool accessible = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(accessible);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

QString SelectableText::selectedText() const
{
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
    const bool had = hasSelection();
    m_anchor = anchor;
    m_cursor = cursor;
    update();
    if (had || hasSelection())
        Q_EMIT selectionChanged();
}

QList<QTextLayout::FormatRange> SelectableText::selectionIn(int cell, int length) const
{
    const auto [from, to] = std::minmax(m_anchor, m_cursor);
    if (from == to || cell < from.cell || cell > to.cell)
        return {};
    const int start = cell == from.cell ? from.offset : 0;
    const int end = cell == to.cell ? to.offset : length;
    if (end <= start)
        return {};
    QTextLayout::FormatRange range;
    range.start = start;
    range.length = end - start;
    range.format.setBackground(palette().brush(QPalette::Highlight));
    range.format.setForeground(palette().brush(QPalette::HighlightedText));
    return {range};
}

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
    m_pressedLink = -1;
    const auto [from, to] = wordAt(positionAt(event->position()));
    setSelection(from, to);
}

void SelectableText::keyPressEvent(QKeyEvent *event)
{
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
    copyAction->setEnabled(hasSelection());
    menu.addAction(QStringLiteral("全选"), this, &SelectableText::selectAll);
    menu.exec(event->globalPos());
}

void SelectableText::focusOutEvent(QFocusEvent *event)
{
    // The context menu takes focus while it is open; the selection it acts on must stay.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        clearSelection();
    QWidget::focusOutEvent(event);
}

void SelectableText::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

} // namespace zhixiu
