#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScrollArea;

namespace zhixiu {

// The column inside the message list: a header, then one row per message, stacked from the top
// and resting on the bottom of the viewport while they are shorter than it. Rows are kept by
// place; their ids come from the owner's model. Every row has a place and a height (measured
// once built, estimated before); its widget is built when it comes near the viewport (or is
// asked for) and let go again once many rows far from the viewport are built, so the work of
// opening, scrolling and each change stays with the rows near the viewport whatever the
// history's length.
class MessageColumn : public QWidget
{
    Q_OBJECT

public:
    struct Model
    {
        // The id of the row at `index`, which is below count().
        std::function<QString(int index)> idAt;
        // The place of the row `id`, or -1.
        std::function<int(const QString &id)> indexOf;
    };
    using Builder = std::function<QWidget *(int index, const QString &id)>;

    MessageColumn(QScrollArea *area, Model model, Builder builder);
    ~MessageColumn() override;

    // Always built, above the rows; may be null.
    void setHeader(QWidget *header);

    // The rows change as the model did; none of these lays them out again (relayout() does).
    // Every row starts over, unbuilt and unmeasured.
    void reset(int count);
    void insertRows(int first, int count);
    void removeRows(int first, int count);
    // The row is built again when shown; until then its old height stands for it.
    void refreshRow(int index);
    void refreshAll();

    int count() const { return int(m_rows.size()); }
    // The rows placed in the column now, [placedFirst(), placedEnd()): all of them unless the
    // history is too tall for one widget, then a window that moves on as the reader scrolls.
    int placedFirst() const { return m_first; }
    int placedEnd() const { return m_last; }
    QString idAt(int index) const { return m_model.idAt(index); }
    int indexOf(const QString &id) const;

    // The row's widget if it is built.
    QWidget *row(const QString &id) const;
    QWidget *rowAt(int index) const;
    // The row's widget, built now if it was not.
    QWidget *ensureRow(const QString &id);
    QWidget *ensureRowAt(int index);
    // The row's top edge in this widget's coordinates, known or estimated.
    std::optional<int> rowTop(const QString &id) const;
    int rowTopAt(int index) const;
    int builtCount() const { return int(m_built.size()); }
    // The place of the built row that is or holds `widget`, or -1.
    int rowHolding(const QWidget *widget) const;
    // The header and the built rows, top to bottom: the order assistive technology reads.
    QList<QWidget *> readingOrder() const;

    // Places the rows for the present width and builds the ones near the viewport.
    void relayout();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Row
    {
        QPointer<QWidget> widget;
        int height = -1;
        // The measured heights and their count above this row, valid up to m_validPrefix.
        int heightsBefore = 0;
        int measuredBefore = 0;
    };

    int measure(QWidget *widget) const;
    int estimate() const;
    void setHeight(int index, int height);
    // Brings the sums above every row up to `index` (count() for the whole column) up to date.
    void updatePrefix(int index) const;
    void invalidateFrom(int index);
    int rowsTop() const;
    int contentHeight() const;
    int heightAt(int index) const;
    // The first row whose bottom edge lies below `y`.
    int rowBelow(int y) const;
    void build(int index);
    void release(int index);
    // The row's distance from the first row's top, whether placed or not.
    int offsetOf(int index) const;
    // Narrows the placed rows to what a widget can hold, from the start or from the end.
    void fitWindow(bool keepEnd);
    // Moves the placed rows on when the viewport nears an end of them; true when they moved.
    bool slideWindow();
    // Builds the rows overlapping the viewport and a margin, counted from the bottom edge or from
    // the first row in view; true when any was built.
    bool buildVisible(bool fromBottom);
    // Lets go of the rows farthest from the viewport once too many are built.
    void releaseFar();
    void place();

    QScrollArea *m_area;
    Model m_model;
    Builder m_builder;
    QPointer<QWidget> m_header;
    mutable std::vector<Row> m_rows;
    mutable int m_validPrefix = 0;
    // The places of the built rows, ascending.
    std::vector<int> m_built;
    QPointer<QWidget> m_ensured;
    // The rows placed in the column, [m_first, m_last); the rest wait outside its height.
    int m_first = 0;
    int m_last = 0;
    int m_width = -1;
    qint64 m_measuredSum = 0;
    int m_measuredCount = 0;
    int m_headerHeight = 0;
    int m_restingGap = 0;
    bool m_placing = false;
    // Distance from the newest end at the last known range; 0 keeps the list on the bottom.
    int m_bottomGap = 0;
    int m_knownMaximum = 0;
};

} // namespace zhixiu
