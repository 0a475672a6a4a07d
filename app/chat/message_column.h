#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QScrollArea;

namespace zhixiu {

// The column inside the message list: a header, then one row per message id, stacked from the
// top and resting on the bottom of the viewport while they are shorter than it. Every row has
// a place and a height from the start; its widget is built when it comes near the viewport (or
// is asked for), so a long history opens as fast as a short one.
class MessageColumn : public QWidget
{
    Q_OBJECT

public:
    using Builder = std::function<QWidget *(const QString &id)>;

    MessageColumn(QScrollArea *area, Builder builder);
    ~MessageColumn() override;

    // Always built, above the rows; may be null.
    void setHeader(QWidget *header);
    // The rows in display order. Rows of ids in `stale` (and new ids) are built again when
    // shown; the others keep their widgets.
    void setRows(const QStringList &ids, const QSet<QString> &stale);
    const QStringList &ids() const { return m_ids; }

    // The row's widget if it is built.
    QWidget *row(const QString &id) const;
    // The row's widget, built now if it was not.
    QWidget *ensureRow(const QString &id);
    // The row's top edge in this widget's coordinates, known or estimated.
    std::optional<int> rowTop(const QString &id) const;
    int builtCount() const;
    // The header and the built rows, top to bottom: the order assistive technology reads.
    QList<QWidget *> readingOrder() const;

    // Places every row for the present width and builds the rows near the viewport.
    void relayout();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Row
    {
        QString id;
        QPointer<QWidget> widget;
        int height = -1;
        int top = 0;
    };

    int measure(QWidget *widget) const;
    int estimate() const;
    // Builds the rows overlapping the viewport and a margin; true when any was built.
    bool buildVisible();
    void place();

    QScrollArea *m_area;
    Builder m_builder;
    QPointer<QWidget> m_header;
    std::vector<Row> m_rows;
    QStringList m_ids;
    QHash<QString, int> m_index;
    int m_contentHeight = 0;
    int m_width = -1;
    qint64 m_measuredSum = 0;
    int m_measuredCount = 0;
    bool m_placing = false;
    // Distance from the newest end at the last known range; 0 keeps the list on the bottom.
    int m_bottomGap = 0;
    int m_knownMaximum = 0;
};

} // namespace zhixiu
