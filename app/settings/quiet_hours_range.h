#pragma once

#include <QWidget>

#include <functional>

namespace zhixiu {

// The quiet hours as a range bar over the day (0 to 1440 minutes). Dragging snaps the picked
// thumb to whole hours and keeps its minutes; the keyboard moves the focused thumb by minutes.
// When the period runs over midnight (end before start) the highlight is the part outside the
// thumbs. The bar shows min(start, end) and max(start, end); a change it reports is turned back
// into start and end. The settings screen owns the values and sets them after every change.
class QuietHoursRange : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kDay = 1440;
    static constexpr int kSideMargin = 24;
    static constexpr int kVerticalMargin = 20;

    using Changed = std::function<void(int start, int end)>;

    QuietHoursRange(int start, int end, bool enabled, Changed changed, QWidget *parent = nullptr);

    void setValues(int start, int end, bool enabled);
    int start() const { return m_start; }
    int end() const { return m_end; }
    bool overMidnight() const { return m_end < m_start; }
    // The thumbs in the bar's order: the smaller value first.
    int lower() const;
    int upper() const;
    // Which of the two thumbs the keyboard moves: 0 the lower, 1 the upper.
    int keyboardThumb() const { return m_keyboardThumb; }
    // What assistive technology reads for a thumb at `value`, e.g. "开始 23 时 0 分".
    QString thumbText(int value) const;
    // A change of one of the bar's thumbs by the keyboard or assistive technology.
    void adjust(int thumb, double value);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    double position(double x, int width) const;
    void select(double x, int width);
    void move(double x, int width);
    double thumbX(int value) const;
    void announceValues();

    int m_start;
    int m_end;
    bool m_enabled;
    Changed m_changed;
    bool m_draggingStart = true;
    bool m_lastPick = false;
    int m_minuteOffset = 0;
    bool m_pressed = false;
    bool m_dragged = false;
    int m_keyboardThumb = 0;
};

} // namespace zhixiu
