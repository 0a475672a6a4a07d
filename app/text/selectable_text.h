#pragma once

#include <QList>
#include <QString>
#include <QTextCharFormat>
#include <QTextLayout>
#include <QWidget>

#include <utility>

namespace zhixiu {

// Text with character formats and link ranges, assembled piece by piece from a reply's nodes.
// Nothing in it is ever interpreted as markup.
struct StyledText
{
    struct Link
    {
        int start;
        int length;
        int index;
    };

    QString text;
    QList<QTextLayout::FormatRange> formats;
    QList<Link> links;

    // Appends `part` in `format`; a `link` of 0 or more makes the part belong to that link.
    // Line breaks become line separators so that text layouts break there.
    void append(const QString &part, const QTextCharFormat &format, int link = -1);
    bool isEmpty() const { return text.isEmpty(); }
    // The link covering the character at `position`, or -1.
    int linkAt(int position) const;
    // The text from `from` to `to` (the end when negative) with line breaks as "\n".
    QString plainText(int from = 0, int to = -1) const;

private:
    void appendLink(int start, int length, int link);
};

// A cursor position in selectable text: which cell (0 where there is one) and where in it.
struct TextPosition
{
    int cell = 0;
    int offset = 0;

    auto operator<=>(const TextPosition &) const = default;
};

// Mouse and keyboard selection, the copy menu and link clicks for the text widgets of a reply.
// Subclasses lay out and paint the text and answer hit tests. Text with links is a keyboard
// stop: Tab and Shift+Tab walk its links (then go on to the next widget), Enter or Space
// follows the one in focus, which has a focus ring.
class SelectableText : public QWidget
{
    Q_OBJECT

public:
    // One link of the text: where it is and its index in the StyledText.
    struct LinkSpan
    {
        int cell;
        int start;
        int length;
        int index;
    };

    explicit SelectableText(QWidget *parent = nullptr);

    // The cells of the text, in reading order; neighbouring cells are one character apart in
    // plainText() (a line break or a tab).
    virtual int cellCount() const = 0;
    virtual const StyledText &cellText(int cell) const = 0;
    // Where the characters `start` to `end` of `cell` are painted, one rectangle a line.
    virtual QList<QRectF> rangeRects(int cell, int start, int end) const = 0;

    // Every link in reading order.
    QList<LinkSpan> linkSpans() const;
    // The position in the list above of the link with the keyboard focus; -1 for none.
    int focusedLink() const { return m_focusedLink; }
    // What a link says where it goes; shown to assistive technology.
    void setLinkTargets(QStringList targets) { m_linkTargets = std::move(targets); }
    QString linkTarget(int index) const { return m_linkTargets.value(index); }
    // Follows the link `index` (a StyledText index), as a click does.
    void activateLink(int index) { Q_EMIT linkActivated(index); }

    // `position` as an offset into plainText(), and back.
    int flatOffset(TextPosition position) const;
    TextPosition positionOfOffset(int offset) const;
    TextPosition anchorPosition() const { return m_anchor; }
    TextPosition cursorPosition() const { return m_cursor; }
    void select(TextPosition anchor, TextPosition cursor) { setSelection(anchor, cursor); }

    // All of the text, cells separated by tabs and rows by line breaks.
    QString plainText() const { return textBetween(TextPosition {}, endPosition()); }
    bool hasSelection() const { return m_anchor != m_cursor; }
    QString selectedText() const;
    void selectAll();
    void clearSelection();

    // Marks every occurrence of `needle` (folded as `foldedForMatch` does) in the text, as a
    // search does; an empty needle marks nothing.
    void setMarked(const QString &needle);
    QString marked() const { return m_marked; }

Q_SIGNALS:
    // A link of the text was clicked; `index` is the link's index in the StyledText.
    void linkActivated(int index);
    // The pointer moved onto the link `index`, or off every link (-1).
    void linkHovered(int index);
    // The selected range changed, including to nothing.
    void selectionChanged();

protected:
    virtual TextPosition positionAt(QPointF point) const = 0;
    // The link right under `point`, or -1.
    virtual int linkAt(QPointF point) const = 0;
    virtual TextPosition endPosition() const = 0;
    virtual QString textBetween(TextPosition from, TextPosition to) const = 0;
    virtual std::pair<TextPosition, TextPosition> wordAt(TextPosition position) const = 0;

    // The marked and the selected offsets of `cell` (of `length` characters) as format ranges
    // for drawing, the selection last; the list is empty when nothing of the cell is either.
    QList<QTextLayout::FormatRange> selectionIn(int cell, int length) const;
    // The word around `offset` of `text`.
    static std::pair<int, int> wordRange(const QString &text, int offset);

    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent *event) override;

private:
    void copy() const;
    void setSelection(TextPosition anchor, TextPosition cursor);
    void setFocusedLink(int link);

    int m_focusedLink = -1;
    QStringList m_linkTargets;
    QString m_marked;

    TextPosition m_anchor;
    TextPosition m_cursor;
    QPoint m_pressPoint;
    int m_pressedLink = -1;
    int m_hoveredLink = -1;
    bool m_selecting = false;
};

} // namespace zhixiu
