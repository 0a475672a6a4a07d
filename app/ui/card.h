#pragma once

#include <QWidget>

class QVBoxLayout;

namespace zhixiu::ui {

// A Material card: rounded, no outer margin. Content goes into contentLayout(), `inset` away
// from the edges. The kinds below paint it.
class Card : public QWidget
{
    Q_OBJECT

public:
    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    explicit Card(int inset, QWidget *parent);
    void changeEvent(QEvent *event) override;

    static constexpr qreal kCornerRadius = 12.0;

private:
    QVBoxLayout *m_layout;
};

// On the highest surface-container colour.
class FilledCard : public Card
{
    Q_OBJECT

public:
    explicit FilledCard(int inset, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// On the surface colour, with a 1px outline-variant border.
class OutlinedCard : public Card
{
    Q_OBJECT

public:
    explicit OutlinedCard(int inset = 0, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace zhixiu::ui
