#pragma once

#include <QWidget>

namespace zhixiu::ui {

// Fixed-size children side by side, wrapping onto further rows when the width runs out.
class FlowRow : public QWidget
{
    Q_OBJECT

public:
    explicit FlowRow(int spacing, QWidget *parent = nullptr);

    void addWidget(QWidget *child);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Places the children for `width` (when `apply`) and gives the height they take.
    int arrange(int width, bool apply) const;

    int m_spacing;
    QList<QWidget *> m_children;
};

} // namespace zhixiu::ui
