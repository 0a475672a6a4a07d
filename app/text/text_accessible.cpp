/*
 * Connects the painted text widgets to Qt's accessibility framework. Qt calls textFactory with a
 * class name, and it returns an interface whose shared base serves the role, name and text from
 * the string given by flat(), with text offsets counted in that string. The two concrete widget
 * interfaces translate selection and positions between those offsets and the widget. Links get
 * interfaces of their own, made on demand by child() and remembered by id until the widget's
 * interface is destroyed. Code that turns a link position into a child index relies on the links
 * coming after the widget's own children.
 */
#include "text/text_accessible.h"

#include "text/plain_text.h"
#include "text/selectable_text.h"

#include <QAccessibleWidget>
#include <QPointer>

#include <algorithm>

namespace zhixiu {

namespace {

// A text widget we paint: role StaticText, its text as its name (unless it has a name of its
// own, as a quote preview does) and through the text interface; subclasses say where the text
// is and handle selection and positions.
class TextWidgetAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit TextWidgetAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::StaticText)
    { }

    // The string that the offsets of the text interface count into. It is fetched again for each
    // query, so nothing here has to be told when the text changes.
    virtual QString flat() const = 0;

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast is needed because the class has two bases: the caller turns the void pointer
        // straight back into a text interface, so it must point at that base and not at the start
        // of the object.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override
    {
        // A name set on the widget wins; the text stands in for it only while that name is empty.
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return flat();
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Selectability is read from the focus policy: a widget that can't take focus is reported
        // as plain, unselectable text.
        state.selectableText = widget()->focusPolicy() != Qt::NoFocus;
        state.readOnly = true;
        return state;
    }

    QString text(int startOffset, int endOffset) const override
    {
        const QString all = flat();
        // Clamping start first keeps the lower bound of the second clamp within the size. With
        // "hello", (3, 99) and (3, -1) both give "lo", while (4, 2) gives an empty string because
        // the end is raised to 4.
        const int start = std::clamp(startOffset, 0, int(all.size()));
        const int end
            = std::clamp(endOffset < 0 ? int(all.size()) : endOffset, start, int(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return int(flat().size()); }
    void scrollToSubstring(int, int) override { }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = offset;
        *endOffset = offset;
        return {};
    }
};

// For a widget holding a single text, so offsets pass to and from it without conversion.
class PlainTextAccessible : public TextWidgetAccessible
{
public:
    explicit PlainTextAccessible(PlainText *text)
        : TextWidgetAccessible(text)
    { }

    PlainText *plain() const { return static_cast<PlainText *>(widget()); }
    QString flat() const override { return plain()->shownText(); }

    void selection(int index, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // At most one selection exists, at index 0; for another index, or without a selection,
        // both offsets stay 0. Below, the anchor may lie after the cursor when selecting
        // backwards: anchor 9 and cursor 4 are reported as 4 to 9.
        if (index != 0 || !plain()->hasSelection())
            return;
        *startOffset = std::min(plain()->selectionAnchor(), plain()->selectionCursor());
        *endOffset = std::max(plain()->selectionAnchor(), plain()->selectionCursor());
    }
    int selectionCount() const override { return plain()->hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        // With one selection at most, adding one makes the same call as setting it.
        plain()->selectRange(startOffset, endOffset);
    }
    void removeSelection(int) override { plain()->clearSelection(); }
    void setSelection(int, int startOffset, int endOffset) override
    {
        plain()->selectRange(startOffset, endOffset);
    }
    int cursorPosition() const override { return plain()->selectionCursor(); }
    // Moving the cursor is expressed as a range of zero length, which also moves the anchor there.
    void setCursorPosition(int position) override { plain()->selectRange(position, position); }
    QRect characterRect(int offset) const override
    {
        // A null rectangle is returned as it is, since translating it would give it a place on the
        // screen.
        const QRect local = plain()->characterRect(offset);
        return local.isNull() ? QRect() : local.translated(plain()->mapToGlobal(QPoint(0, 0)));
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        // Screen points outside the widget give -1 rather than the nearest offset.
        const QPoint local = plain()->mapFromGlobal(point);
        return plain()->rect().contains(local) ? plain()->offsetAt(local) : -1;
    }
};

// One link of a text widget. It keeps the link's place in linkSpans() and not the span itself, so
// each query reads the current text, and it turns invalid when the widget is gone or has fewer
// links than before.
class LinkAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    LinkAccessible(SelectableText *text, int position)
        : m_text(text)
        , m_position(position)
    { }

    bool isValid() const override { return m_text && m_position < m_text->linkSpans().size(); }
    // A link has no QObject behind it, which is why the window is found through the parent and
    // events are built from the interface.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override
    {
        QAccessibleInterface *owner = parent();
        return owner ? owner->window() : nullptr;
    }
    QAccessibleInterface *parent() const override
    {
        // The guarded pointer gives null once the widget is destroyed, so a link that outlives it
        // has no parent and no window.
        return m_text ? QAccessible::queryAccessibleInterface(m_text.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::Link; }

    QString text(QAccessible::Text kind) const override
    {
        if (!isValid())
            return {};
        // m_position counts links in reading order, while span.index is the number that linkTarget
        // and activateLink take. The two must not be swapped.
        const SelectableText::LinkSpan span = m_text->linkSpans().at(m_position);
        if (kind == QAccessible::Name) {
            // The name is the link's visible part of its cell. Line separators inside it become
            // spaces, so a label with a forced break is read as one phrase.
            QString shown = m_text->cellText(span.cell).text.mid(span.start, span.length);
            shown.replace(QChar::LineSeparator, QLatin1Char(' '));
            return shown;
        }
        if (kind == QAccessible::Description || kind == QAccessible::Value)
            return m_text->linkTarget(span.index);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override { }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const SelectableText::LinkSpan span = m_text->linkSpans().at(m_position);
        // A link broken across lines has one rectangle per line, and the result is the box around
        // them: (100, 0, 50, 20) and (0, 20, 30, 20) unite to (0, 0, 150, 40). It can therefore
        // cover text that isn't part of the link.
        QRectF shape;
        for (const QRectF &line :
             m_text->rangeRects(span.cell, span.start, span.start + span.length))
            shape = shape.united(line);
        // toAlignedRect rounds outwards, so fractional edges stay inside the reported area.
        return shape.toAlignedRect().translated(m_text->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        // An invalid link must return before the reads of m_text below, which may be null by then.
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        state.linked = true;
        // Keyboard focus belongs to the widget, so a link counts as focused when the widget has
        // focus and marks this link as its current one.
        state.focused = m_text->hasFocus() && m_text->focusedLink() == m_position;
        state.invisible = !m_text->isVisible();
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        // Validity is checked at the moment of the press, since the text may have changed after
        // the link was handed out.
        if (name == pressAction() && isValid())
            m_text->activateLink(m_text->linkSpans().at(m_position).index);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<SelectableText> m_text;
    int m_position;
};

// The text of a reply block: its text and selection, and its links as children after the
// widget's own (scroll bars).
class SelectableTextAccessible : public TextWidgetAccessible
{
public:
    explicit SelectableTextAccessible(SelectableText *text)
        : TextWidgetAccessible(text)
    { }

    ~SelectableTextAccessible() override
    {
        // The links were registered with Qt and are released by id here. Entries of 0 belong to
        // links that were never asked for.
        for (const QAccessible::Id id : std::as_const(m_links)) {
            if (id)
                QAccessible::deleteAccessibleInterface(id);
        }
    }

    SelectableText *selectable() const { return static_cast<SelectableText *>(widget()); }
    QString flat() const override { return selectable()->plainText(); }

    int childCount() const override
    {
        // Links are counted from the widget's current spans, not from m_links, which may be
        // shorter or longer.
        return QAccessibleWidget::childCount() + int(selectable()->linkSpans().size());
    }

    QAccessibleInterface *child(int index) const override
    {
        const int own = QAccessibleWidget::childCount();
        if (index < own)
            return QAccessibleWidget::child(index);
        // Children come in two runs: with 2 of the widget's own, index 3 is link 1.
        const int position = index - own;
        if (position < 0 || position >= selectable()->linkSpans().size())
            return nullptr;
        // The list grows to the highest link asked for, filling gaps with 0. Asking for link 2
        // first leaves entries 0 and 1 empty.
        if (m_links.size() <= position)
            m_links.resize(position + 1);
        // The id is looked up again because its interface may have been deleted meanwhile; the
        // lookup then gives null and a new one is registered in its place. Returning the known
        // interface keeps a link's identity stable between calls.
        if (QAccessibleInterface *known
            = m_links[position] ? QAccessible::accessibleInterface(m_links[position]) : nullptr)
            return known;
        auto *link = new LinkAccessible(selectable(), position);
        m_links[position] = QAccessible::registerAccessibleInterface(link);
        return link;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const int own = QAccessibleWidget::indexOfChild(child);
        if (own >= 0)
            return own;
        // Links are recognised by comparing with the interfaces child() has registered, so one it
        // never handed out gives -1.
        for (qsizetype i = 0; i < m_links.size(); ++i) {
            if (m_links[i] && QAccessible::accessibleInterface(m_links[i]) == child)
                return QAccessibleWidget::childCount() + int(i);
        }
        return -1;
    }

    QAccessibleInterface *focusChild() const override
    {
        // A negative focusedLink means that no link is current, and the base class then answers.
        const int link = selectable()->focusedLink();
        if (selectable()->hasFocus() && link >= 0)
            return child(QAccessibleWidget::childCount() + link);
        return QAccessibleWidget::focusChild();
    }

    void selection(int index, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (index != 0 || !selectable()->hasSelection())
            return;
        // The widget keeps positions as a cell and an offset within it; flatOffset turns both ends
        // into offsets in flat() before they are put in order.
        const int anchor = selectable()->flatOffset(selectable()->anchorPosition());
        const int cursor = selectable()->flatOffset(selectable()->cursorPosition());
        *startOffset = std::min(anchor, cursor);
        *endOffset = std::max(anchor, cursor);
    }
    int selectionCount() const override { return selectable()->hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int) override { selectable()->clearSelection(); }
    void setSelection(int, int startOffset, int endOffset) override
    {
        // The reverse conversion: offsets in flat() become cell positions. The start is passed as
        // the anchor and the end as the cursor.
        selectable()->select(selectable()->positionOfOffset(startOffset),
                             selectable()->positionOfOffset(endOffset));
    }
    int cursorPosition() const override
    {
        return selectable()->flatOffset(selectable()->cursorPosition());
    }
    void setCursorPosition(int position) override { setSelection(0, position, position); }
    QRect characterRect(int offset) const override
    {
        // Asks for the range of one character. Where no character follows, such as the end of a
        // paragraph in a TextBlock, there is no rectangle and the result is empty.
        const TextPosition at = selectable()->positionOfOffset(offset);
        const QList<QRectF> rects = selectable()->rangeRects(at.cell, at.offset, at.offset + 1);
        if (rects.isEmpty())
            return {};
        return rects.first().toAlignedRect().translated(selectable()->mapToGlobal(QPoint(0, 0)));
    }
    int offsetAtPoint(const QPoint &) const override { return -1; }

private:
    mutable QList<QAccessible::Id> m_links;
};

// Qt asks with an object's own class name and then with those of its base classes, so a subclass
// of a listed widget is served on a later call.
QAccessibleInterface *textFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("zhixiu::PlainText"))
        return new PlainTextAccessible(static_cast<PlainText *>(object));
    // The painted reply blocks register under their own class names.
    if (auto *text = qobject_cast<SelectableText *>(object); text
        && (className == QLatin1String("zhixiu::TextBlock")
            || className == QLatin1String("zhixiu::TableGrid")
            || className == QLatin1String("zhixiu::SelectableText")))
        return new SelectableTextAccessible(text);
    // Null tells Qt that this factory doesn't handle the class, and it goes on looking.
    return nullptr;
}

} // namespace

void installTextAccessibility()
{
    // The initialiser of a function's static runs once, so each widget may call this without the
    // factory being installed twice.
    static const bool installed = [] {
        QAccessible::installFactory(textFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

void announceLinkFocus(SelectableText *text, int position)
{
    // With no assistive technology listening, no interfaces are created just for a focus change.
    if (!QAccessible::isActive())
        return;
    QAccessibleInterface *owner = QAccessible::queryAccessibleInterface(text);
    if (!owner)
        return;
    // Finds the link by counting back from the end, past the widget's own children: with 5
    // children of which 3 are links, position 1 is child 5 - 3 + 1 = 3.
    QAccessibleInterface *link
        = owner->child(owner->childCount() - int(text->linkSpans().size()) + position);
    if (!link)
        return;
    QAccessibleEvent event(link, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

} // namespace zhixiu
