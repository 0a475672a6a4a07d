/*
 * Checks the animated brand mark and the launch overlay that plays it above another widget. The
 * poses are tested as plain numbers computed from a progress value, the drawing by comparing
 * pixels with the SVG, and the course of a run through callbacks, stage signals and a coroutine
 * that waits for the overlay to finish. Tests that need the finished mark at once create a
 * ReducedMotion first, before the widgets that are to obey it. Many results arrive through the
 * event loop, hence the QTRY macros and the short waits.
 */
#include "main/brand_animation.h"

#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTest>
#include <QVBoxLayout>

using namespace zhixiu;

Q_DECLARE_METATYPE(zhixiu::AppLaunch::Stage)

namespace {

// ZHIXIU_REDUCED_MOTION for the duration of a test.
class ReducedMotion
{
public:
    ReducedMotion() { qputenv("ZHIXIU_REDUCED_MOTION", "1"); }
    // Runs also when a failed check returns early from a test, so the setting does not leak into
    // the next one.
    ~ReducedMotion() { qunsetenv("ZHIXIU_REDUCED_MOTION"); }
};

// An overlay over a button in a shown window, recording what happens to it.
struct Launch
{
    Launch()
        : button(new QPushButton(QStringLiteral("登录")))
        , launch(new AppLaunch(button))
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(launch);
        // Connected before the window is shown, so that the list holds the stages from the first
        // change on.
        QObject::connect(launch, &AppLaunch::stageChanged,
                         [this](AppLaunch::Stage stage) { stages.append(stage); });
        // A QCoro task starts running when called, up to its first co_await, so the waiter is in
        // place before anything is shown.
        waiting = wait();
        window.resize(800, 600);
    }

    QCoro::Task<void> wait()
    {
        co_await AppLaunch::waitForCompletion(button);
        ++resumed;
    }

    // Owns launch, which the layout puts under it; hence the plain pointers below. Declared first,
    // so it is destroyed last.
    QWidget window;
    QPushButton *button;
    AppLaunch *launch;
    QList<AppLaunch::Stage> stages;
    // Stays 0 while the overlay holds the waiter back and becomes 1 once the wait is over.
    int resumed = 0;
    QCoro::Task<void> waiting;
};

} // namespace

class BrandAnimationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void posesAtSamplePoints();
    void reducedMotionDrawsCompleteAndReportsOnce();
    void emblemIsTheVectorImageInItsBox_data();
    void emblemIsTheVectorImageInItsBox();
    void runDoesNotRestartWhenShownAgain();
    void reducedMotionRemovesOverlayWithoutFade();
    void overlayFadesAfterTheMark();
    void overlayCoversTheChild();
    void waitWithoutOverlayCompletesAtOnce();
    void disposedOverlayCompletesAfterwards();
};

// Samples the timeline where one part moves and another must not yet. The easing value at the end
// is cubic: 0.24 is halfway through 0.0 to 0.48, and 1 - 0.5 * 0.5 * 0.5 = 0.875.
void BrandAnimationTest::posesAtSamplePoints()
{
    // The letters start 50 to the left and right of their places, the emblem up and to the right,
    // since y grows downwards.
    const InterlockingBrand::Pose start = InterlockingBrand::pose(0.0);
    QCOMPARE(start.firstLetter.opacity, 0.0);
    QCOMPARE(start.firstLetter.offset, QPointF(-50, 0));
    QCOMPARE(start.secondLetter.offset, QPointF(50, 0));
    QCOMPARE(start.emblem.offset, QPointF(35, -35));
    QCOMPARE(start.emblem.scale, 0.75);
    QCOMPARE(start.emblem.rotation, -153.0);

    const InterlockingBrand::Pose early = InterlockingBrand::pose(0.16);
    QVERIFY(early.firstLetter.opacity > 0.0 && early.firstLetter.opacity < 1.0);
    QCOMPARE(early.secondLetter.opacity, 0.0);

    const InterlockingBrand::Pose middle = InterlockingBrand::pose(0.42);
    QCOMPARE(middle.emblem.opacity, 0.0);
    QCOMPARE(middle.emblem.scale, 0.75);

    // The parts overlap: the letters are at rest while the emblem is still fading in.
    const InterlockingBrand::Pose lettersDone = InterlockingBrand::pose(0.65);
    for (const InterlockingBrand::Element &letter :
         {lettersDone.firstLetter, lettersDone.secondLetter}) {
        QCOMPARE(letter.opacity, 1.0);
        QCOMPARE(letter.offset, QPointF(0, 0));
    }
    QVERIFY(lettersDone.emblem.opacity > 0.0 && lettersDone.emblem.opacity < 1.0);

    const InterlockingBrand::Pose end = InterlockingBrand::pose(1.0);
    QCOMPARE(end.emblem.opacity, 1.0);
    QCOMPARE(end.emblem.scale, 1.0);
    QCOMPARE(end.emblem.rotation, 0.0);
    QCOMPARE(end.emblem.offset, QPointF(0, 0));

    // Eased out: half the window is well past half the way.
    QCOMPARE(phase(0.24, 0.0, 0.48), 0.875);
    // Progress outside the window is clamped to 0 and 1 and not extrapolated.
    QCOMPARE(phase(-1.0, 0.16, 0.65), 0.0);
    QCOMPARE(phase(2.0, 0.16, 0.65), 1.0);
}

void BrandAnimationTest::reducedMotionDrawsCompleteAndReportsOnce()
{
    ReducedMotion reduced;
    int completions = 0;
    InterlockingBrand brand([&completions] { ++completions; });
    brand.resize(240, 240);
    brand.show();
    QCOMPARE(brand.value(), 1.0);
    // The value is final right after show(), but the callback may come later from the event loop.
    QTRY_COMPARE(completions, 1);
    brand.hide();
    brand.show();
    // Gives a wrongly repeated callback time to arrive; without the wait the next check could pass
    // too early.
    QTest::qWait(50);
    QCOMPARE(completions, 1);
    QCOMPARE(brand.accessibleName(), QStringLiteral("芷岫，Z 与 X 相嵌的樱花标志"));
    QCOMPARE(QAccessible::queryAccessibleInterface(&brand)->role(), QAccessible::Graphic);
}

void BrandAnimationTest::emblemIsTheVectorImageInItsBox_data()
{
    // Sides are drawn in order and the last one is compared. The earlier ones are there to leave
    // behind a picture of the wrong size, which must not be reused.
    QTest::addColumn<QList<int>>("sides");
    // Sides whose emblem box lies on whole pixels.
    QTest::newRow("one size") << QList<int> {200};
    QTest::newRow("grown") << QList<int> {100, 200};
    QTest::newRow("shrunk") << QList<int> {300, 100};
}

// At rest the emblem is the asset fitted into its box; the strip above the letters shows only
// the emblem, so it must match the vector image drawn there directly.
void BrandAnimationTest::emblemIsTheVectorImageInItsBox()
{
    QFETCH(QList<int>, sides);
    ReducedMotion reduced;
    InterlockingBrand brand([] {});
    brand.show();
    const auto drawn = [&brand](int side) {
        brand.resize(side, side);
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // DrawChildren without the window background keeps the uncovered pixels transparent, as in
        // the expected image.
        brand.render(&image, {}, {}, QWidget::DrawChildren);
        return image;
    };
    // With a single side the slice is empty and nothing is drawn beforehand.
    for (const int side : sides.sliced(0, sides.size() - 1))
        drawn(side);
    const int side = sides.back();
    const QImage image = drawn(side);

    QImage expected(side, side, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    QPainter painter(&expected);
    painter.setRenderHint(QPainter::Antialiasing);
    // For side 200 the box starts at x = 62 and is 130 wide and high.
    QSvgRenderer(QStringLiteral(":/assets/sakura.svg"))
        .render(&painter, QRectF(0.31 * side, 0.0, 0.65 * side, 0.65 * side));
    painter.end();

    // For side 200 these are 26 rows of 130 pixels, 3380 in all.
    const int strip = int(0.13 * side);
    qint64 difference = 0;
    int covered = 0;
    for (int y = 0; y < strip; ++y) {
        for (int x = int(0.31 * side); x < int(0.96 * side); ++x) {
            const QRgb got = image.pixel(x, y);
            const QRgb want = expected.pixel(x, y);
            difference += std::abs(qAlpha(got) - qAlpha(want)) + std::abs(qRed(got) - qRed(want))
                + std::abs(qGreen(got) - qGreen(want)) + std::abs(qBlue(got) - qBlue(want));
            covered += qAlpha(want) > 128;
        }
    }
    const int pixels = strip * (int(0.96 * side) - int(0.31 * side));
    // Two empty strips would match perfectly, so more than a tenth of the pixels (338 of 3380)
    // must be over half opaque. The difference, summed over four channels, may then average one
    // level per pixel.
    QVERIFY2(covered > pixels / 10, "the strip shows part of the emblem");
    // On whole pixels the picture is the vector image itself; a stale or shifted one differs
    // along every edge.
    QVERIFY2(difference <= pixels, qPrintable(QString::number(double(difference) / pixels)));
}

void BrandAnimationTest::runDoesNotRestartWhenShownAgain()
{
    int completions = 0;
    InterlockingBrand brand([&completions] { ++completions; });
    brand.show();
    // Lets the run get under way first; a restart from 0 would then show as a drop below the value
    // reached.
    QTRY_VERIFY(brand.value() > 0.1);
    brand.hide();
    const double reached = brand.value();
    brand.show();
    QVERIFY(brand.value() >= reached);
    QTRY_COMPARE_WITH_TIMEOUT(completions, 1, 5000);
    QCOMPARE(brand.value(), 1.0);
}

void BrandAnimationTest::reducedMotionRemovesOverlayWithoutFade()
{
    ReducedMotion reduced;
    Launch launch;
    launch.window.show();
    QTRY_COMPARE(launch.launch->stage(), AppLaunch::Stage::Gone);
    // Fading must not appear, not even briefly, which the recorded list shows and the final stage
    // alone would not.
    QCOMPARE(launch.stages, QList<AppLaunch::Stage>({AppLaunch::Stage::Gone}));
    QTRY_COMPARE(launch.resumed, 1);
    QVERIFY(!launch.launch->layer());
    QTest::qWait(50);
    QCOMPARE(launch.resumed, 1);
}

void BrandAnimationTest::overlayFadesAfterTheMark()
{
    Launch launch;
    launch.window.show();
    QCOMPARE(launch.launch->stage(), AppLaunch::Stage::Showing);
    QTRY_COMPARE_WITH_TIMEOUT(launch.launch->stage(), AppLaunch::Stage::Gone, 5000);
    // Showing is missing from the list because it is the stage the overlay starts in, not a
    // change.
    QCOMPARE(launch.stages,
             QList<AppLaunch::Stage>({AppLaunch::Stage::Fading, AppLaunch::Stage::Gone}));
    QTRY_COMPARE(launch.resumed, 1);
    QVERIFY(launch.launch->isCompleted());
    // With the overlay gone, a click in the middle of the button reaches the button again.
    QCOMPARE(launch.launch->childAt(launch.button->geometry().center()), launch.button);
}

void BrandAnimationTest::overlayCoversTheChild()
{
    Launch launch;
    launch.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&launch.window));
    QWidget *layer = launch.launch->layer();
    QVERIFY(layer);
    QCOMPARE(layer->geometry(), launch.launch->rect());
    QCOMPARE(launch.launch->childAt(launch.button->geometry().center()), layer);
    // The mark's square: 0.65 of the width, at most 240.
    QCOMPARE(launch.launch->brand()->side(), 240);
    // 0.65 * 300 = 195 lies under the cap, whereas the first width of 800 gives 520 and is cut to
    // 240.
    launch.window.resize(300, 600);
    QTRY_COMPARE(launch.launch->brand()->side(), 195);

    // While covered, the button is hidden from assistive technology too: the layer is the sole
    // accessible child.
    QAccessibleInterface *overlay = QAccessible::queryAccessibleInterface(launch.launch);
    QCOMPARE(overlay->childCount(), 1);
    QCOMPARE(overlay->child(0)->object(), layer);
    QCOMPARE(launch.resumed, 0);
}

void BrandAnimationTest::waitWithoutOverlayCompletesAtOnce()
{
    QWidget plain;
    QWidget child(&plain);
    // No AppLaunch encloses this widget, so the task must be ready without a turn of the event
    // loop.
    QCoro::Task<void> waiting = AppLaunch::waitForCompletion(&child);
    QVERIFY(waiting.isReady());
}

void BrandAnimationTest::disposedOverlayCompletesAfterwards()
{
    auto *child = new QWidget;
    auto *launch = new AppLaunch(child);
    launch->show();
    int resumed = 0;
    // The closure has to be a named local: a coroutine lambda reaches its captures through the
    // closure object, which must still exist when it resumes.
    auto waiter = [&resumed](QWidget *context) -> QCoro::Task<void> {
        co_await AppLaunch::waitForCompletion(context);
        ++resumed;
    };
    QCoro::Task<void> waiting = waiter(child);
    // Takes the child along, so the waiter loses its context widget while suspended and must still
    // be resumed.
    delete launch;
    // Not from inside the teardown, but right after it.
    QCOMPARE(resumed, 0);
    QTRY_COMPARE(resumed, 1);
}

// Widgets need a full QApplication.
QTEST_MAIN(BrandAnimationTest)
#include "brand_animation_test.moc"
