#pragma once

#include <QWidget>

class QScrollBar;
class QVBoxLayout;

namespace zhixiu {

// A list: one row per item, its marker ("• ", "3. ") painted at the top left and the item's
// blocks in a column beside it.
class ListBlock : public QWidget
{
    Q_OBJECT

public:
    explicit ListBlock(const QFont &font, QWidget *parent = nullptr);

    // Adds an item and returns the column for its blocks.
    QVBoxLayout *addItem(const QString &marker);
    int count() const { return int(m_markers.size()); }
    QString marker(int item) const { return m_markers.at(item); }
    QVBoxLayout *column(int item) const { return m_columns.at(item); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_rows;
    QStringList m_markers;
    QList<QVBoxLayout *> m_columns;
};

// Scrolls its content sideways when it is wider than the space given, with a scroll bar under
// it; never vertically, so vertical wheel turns reach the conversation around it.
class HorizontalScroller : public QWidget
{
    Q_OBJECT

public:
    explicit HorizontalScroller(QWidget *content, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }
    // Made when the content first overflows; null before.
    QScrollBar *scrollBar() const { return m_bar; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;

private:
    void place();
    int barHeight() const;

    QWidget *m_content;
    QScrollBar *m_bar = nullptr;
};

} // namespace zhixiu
