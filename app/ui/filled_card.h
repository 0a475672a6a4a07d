#pragma once

#include <QWidget>

class QVBoxLayout;

namespace zhixiu::ui {

// A Material filled card: rounded, on the highest surface-container colour, no outer margin.
// Content goes into contentLayout(), `inset` away from the edges.
class FilledCard : public QWidget
{
    Q_OBJECT

public:
    explicit FilledCard(int inset, QWidget *parent = nullptr);

    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QVBoxLayout *m_layout;
};

} // namespace zhixiu::ui
