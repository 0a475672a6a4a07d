#pragma once

#include "ui/icons.h"

#include <QColor>
#include <QList>
#include <QWidget>

class QButtonGroup;
class QToolButton;

namespace zhixiu::ui {

// An extended navigation rail: one destination a row, icon and title, the selected one on a
// pill. Each destination is a button with its title as accessible name, reachable with Tab.
class NavigationRail : public QWidget
{
    Q_OBJECT

public:
    struct Destination
    {
        Icon glyph;
        QString title;
    };

    explicit NavigationRail(const QList<Destination> &destinations, QWidget *parent = nullptr);

    int currentIndex() const;
    // Moves the selection without emitting selected().
    void setCurrentIndex(int index);
    QToolButton *button(int index) const;

Q_SIGNALS:
    // The user chose a destination (also the selected one).
    void selected(int index);

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();

    QList<Destination> m_destinations;
    QButtonGroup *m_group;
    QColor m_styledContainer;
    QColor m_styledOnSurface;
};

} // namespace zhixiu::ui
