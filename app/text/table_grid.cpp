/*
 * Lays out a table as single-line cells with grid lines, paints the part that needs it and maps
 * points to cells and back. Cells sit in one flat list, so row * m_columns + column is both the
 * list index and the cell number used by the selection code. Column edges, row height and cell
 * layouts are worked out on demand and dropped when the font changes; measure() must run before
 * the geometry helpers are used. Painting and hit tests work in grid coordinates, which differ
 * from widget coordinates by the horizontal scroll offset.
 */
#include "text/table_grid.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zhixiu {

namespace {

constexpr int kLine = 1;
// Space on each side of the text, so it counts twice in a column's width and in a row's height.
constexpr int kInset = 8;
// Laid-out cells kept for painting and hit tests; a screenful needs far fewer.
constexpr qsizetype kLayoutCacheSize = 4096;

// Measures rich text by its runs, which is much cheaper than laying each cell out.
class RunMeasurer
{
public:
    explicit RunMeasurer(const QFont &base)
        : m_base(base)
        , m_baseMetrics(base)
    { }

    // Text between the format ranges is measured in the base font. For "abcde" with a range at 1
    // of length 2, that is "a" plain, "bc" formatted and "de" plain. The ranges must be in order
    // and not overlap, as StyledText::append makes them.
    qreal width(const StyledText &text)
    {
        qreal total = 0;
        int position = 0;
        for (const QTextLayout::FormatRange &range : text.formats) {
            if (range.start > position)
                total += m_baseMetrics.horizontalAdvance(
                    text.text.mid(position, range.start - position));
            total += metrics(range.format)
                         .horizontalAdvance(text.text.mid(range.start, range.length));
            position = range.start + range.length;
        }
        if (position < text.text.size())
            total += m_baseMetrics.horizontalAdvance(text.text.mid(position));
        return total;
    }

    // Knows just the formats that width() has met, so it has to be called after the cells have
    // been measured.
    qreal lineHeight() const
    {
        qreal height = m_baseMetrics.height();
        for (const auto &[format, metrics] : m_metrics)
            height = std::max(height, metrics.height());
        return height;
    }

private:
    const QFontMetricsF &metrics(const QTextCharFormat &format)
    {
        for (const auto &[known, metrics] : m_metrics) {
            if (known == format)
                return metrics;
        }
        // Properties the format leaves unset come from the base font. The returned reference
        // points into the list and may not survive the next append, so it is for immediate use.
        m_metrics.append({format, QFontMetricsF(format.font().resolve(m_base))});
        return m_metrics.last().second;
    }

    QFont m_base;
    QFontMetricsF m_baseMetrics;
    QList<std::pair<QTextCharFormat, QFontMetricsF>> m_metrics;
};

} // namespace

TableGrid::TableGrid(const QList<QList<StyledText>> &rows, const QFont &font,
                     const QColor &borderColor, QWidget *parent)
    : SelectableText(parent)
    , m_rows(int(rows.size()))
    , m_border(borderColor)
    , m_scroll(this)
{
    if (font != this->font())
        setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    for (const QList<StyledText> &row : rows)
        m_columns = std::max(m_columns, int(row.size()));

    m_cells.reserve(qsizetype(m_rows) * m_columns);
    for (const QList<StyledText> &row : rows) {
        // Short rows are padded with empty cells. Without that, the flat index would point into
        // the wrong row.
        for (int column = 0; column < m_columns; ++column) {
            StyledText cell = column < row.size() ? row.at(column) : StyledText {};
            // A cell is one line; tabs would jump past the column edge.
            for (QChar &c : cell.text) {
                if (c == QChar::LineSeparator || c == QLatin1Char('\t'))
                    c = QLatin1Char(' ');
            }
            m_cells.append(std::move(cell));
        }
    }
}

// An empty edge list means not measured yet. One row height, taken from the tallest font in use,
// serves the whole table, which lets rows be found by division.
void TableGrid::measure() const
{
    if (!m_columnEdges.isEmpty())
        return;
    RunMeasurer measurer(font());
    QList<qreal> widths(m_columns, 0.0);
    for (qsizetype index = 0; index < m_cells.size(); ++index) {
        qreal &width = widths[index % m_columns];
        width = std::max(width, measurer.width(m_cells.at(index)));
    }
    m_rowHeight = int(std::ceil(measurer.lineHeight())) + 2 * kInset;
    int edge = 0;
    for (const qreal width : widths) {
        m_columnEdges.append(edge);
        // One spare pixel absorbs rounding between measuring and laying out.
        edge += kLine + kInset + int(std::ceil(width)) + 1 + kInset;
    }
    // The extra edge is where the closing line on the right goes, so there is one more edge than
    // columns.
    m_columnEdges.append(edge);
}

void TableGrid::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        // Both caches depend on the font. They are emptied before placeBar(), which measures again
        // through gridSize().
        m_columnEdges.clear();
        m_layouts.clear();
        updateGeometry();
        placeBar();
    }
    SelectableText::changeEvent(event);
}

TableGrid::~TableGrid() = default;

const StyledText &TableGrid::cell(int row, int column) const
{
    return m_cells.at(qsizetype(row) * m_columns + column);
}

void TableGrid::setBorderColor(const QColor &color)
{
    m_border = color;
    update();
}

// Each row brings the line above it and the last term adds the closing one: three rows of height
// 36 take 3 * 37 + 1 = 112.
QSize TableGrid::gridSize() const
{
    if (m_columns == 0)
        return QSize(0, 0);
    measure();
    return QSize(m_columnEdges.last() + kLine, m_rows * (m_rowHeight + kLine) + kLine);
}

// Room for the scroll bar is added under the same condition as in placeBar(), grid wider than
// widget, so the bar does not cover the last row.
int TableGrid::heightForWidth(int width) const
{
    const QSize grid = gridSize();
    return grid.height() + (grid.width() > width ? m_scroll.barHeight() : 0);
}

void TableGrid::resizeEvent(QResizeEvent *event)
{
    SelectableText::resizeEvent(event);
    placeBar();
}

void TableGrid::placeBar()
{
    const QSize grid = gridSize();
    const int overflow = grid.width() - width();
    // The bar sits right below the grid. When the grid fits, its rectangle has no height and the
    // overflow passed on is zero or negative.
    m_scroll.place(QRect(0, grid.height(), width(), overflow > 0 ? m_scroll.barHeight() : 0),
                   overflow);
}

void TableGrid::wheelEvent(QWheelEvent *event)
{
    // An ignored wheel event goes on to the parent, so a surrounding view can still scroll.
    if (!m_scroll.wheel(event))
        event->ignore();
}

QPointF TableGrid::inGrid(QPointF point) const
{
    return point + QPointF(m_scroll.offset(), 0);
}

// A full cache is emptied as a whole, which destroys the layouts handed out before. Use the
// returned reference before asking for another cell.
const QTextLayout &TableGrid::cellLayout(int index) const
{
    if (const auto found = m_layouts.constFind(index); found != m_layouts.constEnd())
        return **found;
    if (m_layouts.size() >= kLayoutCacheSize)
        m_layouts.clear();
    const StyledText &cell = m_cells.at(index);
    auto layout = std::make_shared<QTextLayout>(cell.text, font());
    layout->setFormats(cell.formats);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    // With wrapping off and line separators already replaced, the whole cell is one line, which is
    // why callers can rely on lineAt(0).
    line.setLineWidth(1.0e6);
    line.setPosition(QPointF(0, 0));
    layout->endLayout();
    return **m_layouts.insert(index, std::move(layout));
}

// With edges 0, 39 and 97 and row height 36, row 2 column 1 starts at x = 39 + 1 + 8 = 48 and y =
// 2 * 37 + 1 + 8 = 83.
QPointF TableGrid::textOrigin(int row, int column) const
{
    return QPointF(m_columnEdges.at(column) + kLine + kInset,
                   row * (m_rowHeight + kLine) + kLine + kInset);
}

// The line above a row belongs to it: at row height 36, y = 37 is already row 1. Points outside go
// to the nearest row; there must be at least one row for the clamp to be valid.
int TableGrid::rowAt(qreal y) const
{
    return std::clamp(int(std::floor(y / (m_rowHeight + kLine))), 0, m_rows - 1);
}

int TableGrid::columnAt(qreal x) const
{
    // The closing edge is left out of the search. With edges 0, 39 and 97, x = 39 finds column 1,
    // and x = 200 also ends in column 1, the last.
    const auto next = std::upper_bound(m_columnEdges.cbegin(), m_columnEdges.cend() - 1, int(x));
    return std::clamp(int(next - m_columnEdges.cbegin()) - 1, 0, m_columns - 1);
}

void TableGrid::paintEvent(QPaintEvent *event)
{
    if (m_rows == 0 || m_columns == 0)
        return;
    measure();
    QPainter painter(this);
    const QSize grid = gridSize();
    // Keeps text and lines out of the strip below the grid, where the scroll bar goes.
    painter.setClipRect(QRect(0, 0, width(), grid.height()));
    const int scrolled = m_scroll.offset();
    painter.translate(-scrolled, 0);
    // The painter is shifted, so the exposed area is moved into grid coordinates too before it is
    // turned into rows and columns.
    const QRect clip = event->rect().translated(scrolled, 0);
    const int firstRow = rowAt(clip.top());
    const int lastRow = rowAt(clip.bottom());
    const int firstColumn = columnAt(clip.left());
    const int lastColumn = columnAt(clip.right());

    painter.setPen(palette().color(QPalette::WindowText));
    for (int row = firstRow; row <= lastRow; ++row) {
        for (int column = firstColumn; column <= lastColumn; ++column) {
            const int index = row * m_columns + column;
            const QTextLayout &layout = cellLayout(index);
            layout.draw(&painter, textOrigin(row, column),
                        selectionIn(index, int(m_cells.at(index).text.size())));
        }
    }

    const int top = firstRow * (m_rowHeight + kLine);
    // The lower limit is the top of the closing line; the fill below adds kLine to reach through
    // it and complete the corner.
    const int bottom = std::min((lastRow + 1) * (m_rowHeight + kLine), grid.height() - kLine);
    const int right = m_columnEdges.last();
    for (int row = firstRow; row <= lastRow + 1 && row <= m_rows; ++row)
        painter.fillRect(0, row * (m_rowHeight + kLine), right + kLine, kLine, m_border);
    for (int column = firstColumn; column <= lastColumn + 1; ++column)
        painter.fillRect(m_columnEdges.at(column), top, kLine, bottom - top + kLine, m_border);
}

// Points outside the grid give the nearest cell, so a drag that leaves the table keeps extending
// the selection.
TextPosition TableGrid::positionAt(QPointF at) const
{
    if (m_rows == 0 || m_columns == 0)
        return {};
    measure();
    const QPointF point = inGrid(at);
    const int row = rowAt(point.y());
    const int column = columnAt(point.x());
    const int index = row * m_columns + column;
    const QTextLine line = cellLayout(index).lineAt(0);
    return {index, line.xToCursor(point.x() - textOrigin(row, column).x())};
}

int TableGrid::linkAt(QPointF at) const
{
    const QPointF point = inGrid(at);
    // Also makes sure the table is measured, which rowAt() and columnAt() rely on.
    const QSize grid = gridSize();
    if (m_rows == 0 || m_columns == 0 || point.y() < 0 || point.y() >= grid.height()
        || point.x() >= grid.width())
        return -1;
    const int row = rowAt(point.y());
    const int column = columnAt(point.x());
    const int index = row * m_columns + column;
    if (m_cells.at(index).links.isEmpty())
        return -1;
    const QPointF origin = textOrigin(row, column);
    const QTextLine line = cellLayout(index).lineAt(0);
    const qreal x = point.x() - origin.x();
    const qreal y = point.y() - origin.y();
    // Unlike positionAt(), this accepts no nearest match: the padding and the empty space after
    // short text are not part of a link.
    if (x < 0 || x >= line.naturalTextWidth() || y < 0 || y >= line.height())
        return -1;
    // Asks for the character under the point. The default, the nearest gap between characters,
    // would put the right half of a link's last letter outside the link.
    return m_cells.at(index).linkAt(line.xToCursor(x, QTextLine::CursorOnCharacter));
}

QList<QRectF> TableGrid::rangeRects(int cell, int start, int end) const
{
    if (m_columns == 0 || cell < 0 || cell >= m_cells.size() || start >= end)
        return {};
    measure();
    const int row = cell / m_columns;
    const int column = cell % m_columns;
    const QPointF origin = textOrigin(row, column) - QPointF(m_scroll.offset(), 0);
    const QTextLine line = cellLayout(cell).lineAt(0);
    const qreal left = line.cursorToX(start);
    // In right-to-left text the end can lie left of the start, hence the minimum and the absolute
    // width below.
    const qreal right = line.cursorToX(end);
    return {QRectF(origin.x() + std::min(left, right), origin.y(), std::abs(right - left),
                   line.height())};
}

TextPosition TableGrid::endPosition() const
{
    if (m_cells.isEmpty())
        return {};
    return {int(m_cells.size()) - 1, int(m_cells.last().text.size())};
}

// With two columns and cells "ab", "cd", "ef", "gh", going from cell 0 offset 1 to cell 2 offset 1
// gives "b", a tab, "cd", a line break and "e". Separators are one character each, as flatOffset()
// assumes.
QString TableGrid::textBetween(TextPosition from, TextPosition to) const
{
    QString out;
    const int last = std::min(to.cell, int(m_cells.size()) - 1);
    for (int index = std::max(from.cell, 0); index <= last; ++index) {
        if (index > from.cell)
            out += index % m_columns == 0 ? QLatin1Char('\n') : QLatin1Char('\t');
        const int start = index == from.cell ? from.offset : 0;
        const int end = index == to.cell ? to.offset : -1;
        out += m_cells.at(index).plainText(start, end);
    }
    return out;
}

// The word is looked up within one cell, so a double click does not select across a column edge.
std::pair<TextPosition, TextPosition> TableGrid::wordAt(TextPosition position) const
{
    if (m_cells.isEmpty())
        return {};
    const auto [start, end] = wordRange(m_cells.at(position.cell).text, position.offset);
    return {{position.cell, start}, {position.cell, end}};
}

} // namespace zhixiu
