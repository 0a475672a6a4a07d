#pragma once

#include <QAbstractButton>
#include <QWidget>

class QLabel;

namespace zhixiu::ui {

// A Material switch: a checkable button painted as a track with a thumb. Space toggles it.
class Switch : public QAbstractButton
{
    Q_OBJECT

public:
    explicit Switch(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A list row with a title, an optional subtitle and a switch at the end; a click anywhere on
// the row flips the switch. The switch carries the title as its accessible name and reports
// the user's changes through its clicked(bool) signal.
class SwitchRow : public QWidget
{
    Q_OBJECT

public:
    SwitchRow(const QString &title, const QString &subtitle = QString(), QWidget *parent = nullptr);

    Switch *toggle() const { return m_switch; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    // The line under the title; hidden while empty.
    void setSubtitle(const QString &subtitle);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Switch *m_switch;
    QLabel *m_subtitle;
};

} // namespace zhixiu::ui
