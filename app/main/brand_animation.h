#pragma once

#include "ui/launch_cover.h"

#include <QImage>
#include <QPointF>
#include <QWidget>

#include <chrono>
#include <functional>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QVariantAnimation;

namespace zhixiu {

// Progress 0-1 of an element animated in the window (a, b) of the controller value v, eased
// out cubically.
double phase(double v, double a, double b);

// The brand mark: "Z" and "X" slide in from opposite sides while the cherry-blossom emblem
// spins and grows into place behind them. Runs once, then runs its completion action. It draws
// into a square centred in the widget; positions and sizes are fractions of the square's side,
// and the letters may reach outside it.
class InterlockingBrand : public QWidget
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDuration {1800};
    static inline const QString kAccessibleLabel = QStringLiteral("芷岫，Z 与 X 相嵌的樱花标志");

    struct Element
    {
        double opacity = 1.0;
        // Logical pixels.
        QPointF offset;
        double scale = 1.0;
        // Degrees, clockwise.
        double rotation = 0.0;
    };

    struct Pose
    {
        Element firstLetter;
        Element secondLetter;
        Element emblem;
    };

    // Where every element is at controller value `v` (0-1).
    static Pose pose(double v);

    explicit InterlockingBrand(std::function<void()> onComplete, QWidget *parent = nullptr);
    ~InterlockingBrand() override;

    double value() const { return m_value; }
    // The side of the square drawn into; by default the smaller of width and height.
    int side() const;
    void setSide(int side);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void start();
    void reportCompletion();
    // The emblem fitted into a box of the given size, drawn once per size at full opacity.
    const QImage &emblem(const QSizeF &box);

    std::function<void()> m_onComplete;
    QVariantAnimation *m_controller;
    QImage m_emblem;
    double m_value = 0.0;
    int m_side = -1;
    bool m_completionReported = false;
};

// The launch overlay: covers its child (the app's navigator) with the brand mark on the page
// background until the mark has played, then fades away over 350 ms (at once when motion is
// reduced). The child is built and laid out underneath from the start, but gets no pointer
// input and is hidden from assistive technology while covered.
class AppLaunch : public ui::LaunchCover
{
    Q_OBJECT

public:
    enum class Stage { Showing, Fading, Gone };
    Q_ENUM(Stage)

    static constexpr std::chrono::milliseconds kFadeDuration {350};

    // Takes `child` into the overlay's layout, filling it.
    explicit AppLaunch(QWidget *child, QWidget *parent = nullptr);
    ~AppLaunch() override;

    QWidget *child() const { return m_child; }
    Stage stage() const { return m_stage; }
    // The covering layer and its mark; null once the overlay has gone.
    QWidget *layer() const { return m_layer; }
    InterlockingBrand *brand() const { return m_brand; }

Q_SIGNALS:
    void stageChanged(zhixiu::AppLaunch::Stage stage);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void brandCompleted();
    void dismiss();
    void setStage(Stage stage);
    void placeLayer();

    QWidget *m_child;
    QWidget *m_layer;
    InterlockingBrand *m_brand;
    QGraphicsOpacityEffect *m_opacity = nullptr;
    QPropertyAnimation *m_fade = nullptr;
    Stage m_stage = Stage::Showing;
};

} // namespace zhixiu
