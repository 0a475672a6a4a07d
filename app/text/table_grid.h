#pragma once

#include "text/markdown_blocks.h"
#include "text/selectable_text.h"

#include <QColor>
#include <QHash>

namespace zhixiu {

// A table as one widget: every cell one line of rich text with an 8 px inset, a 1 px grid on
// every side, columns as wide as their widest cell. A grid wider than the widget scrolls
// sideways with a bar under it. Only the rows in view are laid out, so tables of many thousand
// rows stay cheap.
class TableGrid : public SelectableText
{
    Q_OBJECT

public:
    // Rows shorter than the longest get empty cells.
    TableGrid(const QList<QList<StyledText>> &rows, const QFont &font, const QColor &borderColor,
              QWidget *parent = nullptr);
    ~TableGrid() override;

    int rowCount() const { return m_rows; }
    int columnCount() const { return m_columns; }
    const StyledText &cell(int row, int column) const;
    QColor borderColor() const { return m_border; }
    void setBorderColor(const QColor &color);

    // The whole grid's size, whatever is in view.
    QSize gridSize() const;
    // The sideways scroll bar; null until the grid first overflows.
    QScrollBar *scrollBar() const { return m_scroll.bar(); }

    int cellCount() const override { return int(m_cells.size()); }
    const StyledText &cellText(int index) const override { return m_cells.at(index); }
    QList<QRectF> rangeRects(int cell, int start, int end) const override;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override { return gridSize(); }
    QSize minimumSizeHint() const override { return QSize(0, gridSize().height()); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

    TextPosition positionAt(QPointF point) const override;
    int linkAt(QPointF point) const override;
    TextPosition endPosition() const override;
    QString textBetween(TextPosition from, TextPosition to) const override;
    std::pair<TextPosition, TextPosition> wordAt(TextPosition position) const override;

private:
    // Column widths and row height, worked out when first needed.
    void measure() const;
    const QTextLayout &cellLayout(int index) const;
    QPointF textOrigin(int row, int column) const;
    int rowAt(qreal y) const;
    int columnAt(qreal x) const;
    void placeBar();
    // `point` in the grid's coordinates, scrolling undone.
    QPointF inGrid(QPointF point) const;

    QList<StyledText> m_cells;
    int m_rows = 0;
    int m_columns = 0;
    // Left edge of every column's grid line, then the right edge of the table.
    mutable QList<int> m_columnEdges;
    mutable int m_rowHeight = 0;
    QColor m_border;
    mutable QHash<int, std::shared_ptr<QTextLayout>> m_layouts;
    mutable SideScroll m_scroll;
};

} // namespace zhixiu
