#pragma once

#include <QWidget>

namespace zhixiu::ui {

// A rule in the outline-variant colour, `thickness` px thick and centred across `space` px.
// Horizontal dividers span the width they get, vertical ones the height.
class Divider : public QWidget
{
    Q_OBJECT

public:
    explicit Divider(Qt::Orientation orientation = Qt::Horizontal, int space = 16,
                     int thickness = 1, QWidget *parent = nullptr);

    Qt::Orientation orientation() const { return m_orientation; }
    int thickness() const { return m_thickness; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Qt::Orientation m_orientation;
    int m_thickness;
};

} // namespace zhixiu::ui
