#pragma once

#include "ui/icons.h"

#include <QAbstractButton>
#include <optional>

class QHBoxLayout;
class QLabel;

namespace zhixiu::ui {

// A list row: an optional leading icon, a title, an optional subtitle (both plain text) and a
// trailing area (a chevron for rows that open something). Rows with activate set are buttons:
// a click, Enter or Space runs clicked(); the title is their accessible name. Other rows only
// show their texts and take no focus.
class ListRow : public QAbstractButton
{
    Q_OBJECT

public:
    struct Options
    {
        std::optional<Icon> leading;
        bool activatable = false;
        bool chevron = false;
    };

    ListRow(const QString &title, const QString &subtitle, Options options,
            QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    // Appends a widget at the end of the row (before the chevron).
    void addTrailing(QWidget *widget);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QHBoxLayout *m_row;
    QLabel *m_title;
    QLabel *m_subtitle;
    int m_trailingAt;
};

} // namespace zhixiu::ui
