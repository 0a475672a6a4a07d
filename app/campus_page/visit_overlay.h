#pragma once

#include <QString>
#include <QWidget>

class QStackedLayout;

namespace zhixiu::campus {

// Holds a background campus visit over the conversation screen. Covered, it lies beneath the
// screen's own widgets behind an opaque cover and takes neither clicks nor the focus; the
// content stays shown, since a hidden web page stops its timers and may lay out at 0x0.
// Uncovered, it lies on top, opaque, and is announced; the focus stays where the user left it,
// so that typing meant for the conversation is neither lost nor taken as an answer. Tab from
// inside it stays inside.
class VisitOverlay : public QWidget
{
public:
    VisitOverlay(QWidget *screen, QWidget *content);

    bool covered() const { return m_covered; }
    void cover();
    // `name` says what the visit needs; it is the overlay's accessible name and is announced.
    void uncover(const QString &name);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QStackedLayout *m_stack;
    QWidget *m_cover;
    bool m_covered = true;
};

} // namespace zhixiu::campus
