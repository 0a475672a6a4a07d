#pragma once

#include <QRect>
#include <QWidget>

class QPainter;
class QScrollBar;
class QVBoxLayout;
class QWheelEvent;

namespace zhixiu {

// The state of a task-list item.
enum class TaskCheck { None, Open, Done };

// The room a task item's check box takes in `font`, the space after it included.
int checkBoxWidth(const QFont &font);
// Paints a task item's check box at `x`, sitting on `baseline` of text in `font`.
void paintCheckBox(QPainter &painter, const QFont &font, qreal x, qreal baseline, TaskCheck check);

// A list whose items hold blocks that are widgets of their own (tables): one row per item,
// its marker ("• ", "3. ") painted at the top left and the item's blocks in a column beside it.
class ListBlock : public QWidget
{
    Q_OBJECT

public:
    explicit ListBlock(const QFont &font, QWidget *parent = nullptr);

    // Adds an item and returns the column for its blocks.
    QVBoxLayout *addItem(const QString &marker, TaskCheck check = TaskCheck::None);
    int count() const { return int(m_markers.size()); }
    QString marker(int item) const { return m_markers.at(item); }
    TaskCheck check(int item) const { return m_checks.at(item); }
    QVBoxLayout *column(int item) const { return m_columns.at(item); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_rows;
    QStringList m_markers;
    QList<TaskCheck> m_checks;
    QList<QVBoxLayout *> m_columns;
};

// The sideways scroll bar of content that a widget paints itself (code, tables) and that may
// be wider than the space it gets. The bar is made the first time the content overflows, so
// content that fits costs no widget; it never scrolls vertically, so vertical wheel turns reach
// the conversation around it.
class SideScroll
{
public:
    explicit SideScroll(QWidget *owner);

    // The height a bar takes under overflowing content.
    int barHeight();
    // Shows the bar in `area` for content `overflow` px wider than its view, or hides it.
    void place(const QRect &area, int overflow);
    // How far the content is scrolled.
    int offset() const;
    QScrollBar *bar() const { return m_bar; }
    // Passes a sideways wheel turn (or Shift with the wheel) to a shown bar; whether it did.
    bool wheel(QWheelEvent *event);

private:
    QScrollBar *ensureBar();

    QWidget *m_owner;
    QScrollBar *m_bar = nullptr;
};

} // namespace zhixiu
