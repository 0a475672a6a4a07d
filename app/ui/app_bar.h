#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace zhixiu::ui {

// A small top app bar: optional leading widget, title on the left, trailing widgets on the
// right, on the theme's app-bar background. Title label: "app-bar-title".
class AppBar : public QWidget
{
    Q_OBJECT

public:
    explicit AppBar(const QString &title = QString(), QWidget *parent = nullptr);

    QString title() const;
    void setTitle(const QString &title);
    // Shown under the title while it is visible; the bar keeps ownership.
    void setSubtitle(QWidget *subtitle);
    // Placed before the title, e.g. a back button; replaces (and deletes) the previous one.
    void setLeading(QWidget *widget);
    // Appended to the right end.
    void addTrailing(QWidget *widget);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QHBoxLayout *m_layout;
    QLabel *m_title;
    QWidget *m_leading = nullptr;
};

} // namespace zhixiu::ui
