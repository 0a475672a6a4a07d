#pragma once

#include <QTextLayout>
#include <QWidget>

#include <optional>

namespace zhixiu {

// Text shown exactly as written: never interpreted as markup, line breaks kept, wrapped at
// word boundaries and inside words that do not fit. Either cut to a number of lines with an
// ellipsis, or selectable with the mouse and the keyboard (Ctrl+A, Ctrl+C).
class PlainText : public QWidget
{
    Q_OBJECT

public:
    explicit PlainText(const QString &text, QWidget *parent = nullptr);
    ~PlainText() override;

    QString text() const { return m_text; }
    void setText(const QString &text);

    // At most `lines` lines, the last one ending in an ellipsis when the text goes on; 0 for
    // no limit. Cut text is not selectable.
    void setMaxLines(int lines);
    void setSelectable(bool selectable);
    bool isSelectable() const { return m_selectable; }
    // Whether a right click shows a copy menu of its own; otherwise the click goes to the
    // parent.
    void setOwnContextMenu(bool own) { m_ownMenu = own; }

    bool hasSelection() const { return m_anchor != m_cursor; }
    QString selectedText() const;
    void selectAll();
    void clearSelection();

    // Marks every occurrence of `needle` (folded as `foldedForMatch` does), as a search does.
    void setMarked(const QString &needle);
    QString marked() const { return m_marked; }

    // For assistive technology: the text as laid out (line breaks as "\n"; offsets below count
    // in it), the selection, and where characters are.
    QString shownText() const;
    int selectionAnchor() const { return m_anchor; }
    int selectionCursor() const { return m_cursor; }
    // Selects `start` to `end` when the text is selectable.
    void selectRange(int start, int end);
    QRect characterRect(int offset) const;
    int offsetAt(QPoint point) const { return positionAt(point); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // Lays the text out for `width`; the height taken.
    qreal layOut(qreal width) const;
    bool cut() const;
    int positionAt(QPointF point) const;
    void setSelection(int anchor, int cursor);
    void copy() const;
    void invalidate();

    QString m_text;
    QString m_marked;
    int m_maxLines = 0;
    bool m_selectable = false;
    bool m_ownMenu = false;
    int m_anchor = 0;
    int m_cursor = 0;
    bool m_selecting = false;

    mutable QTextLayout m_layout;
    mutable qreal m_laidWidth = -1;
    mutable qreal m_laidHeight = 0;
    // Where the last shown line starts, when the text was cut.
    mutable std::optional<int> m_cutAt;
    mutable std::optional<QSize> m_natural;
};

} // namespace zhixiu
