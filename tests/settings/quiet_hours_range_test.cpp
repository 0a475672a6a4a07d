#include "settings/quiet_hours_range.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QTest>

#include <memory>

using namespace zhixiu;

namespace {

// A bar wired the way the settings screen wires it: every change is applied at once.
struct Bar
{
    Bar(int start, int end, int width, bool enabled = true)
        : range(std::make_unique<QuietHoursRange>(start, end, enabled,
                                                  [this](int s, int e) { apply(s, e); }))
    {
        range->resize(width, range->sizeHint().height());
        range->show();
    }

    void apply(int start, int end)
    {
        ++changes;
        range->setValues(start, end, range->isEnabled());
    }

    QPoint at(int x) const { return {x, range->height() / 2}; }

    void drag(int from, int to)
    {
        QTest::mousePress(range.get(), Qt::LeftButton, {}, at(from));
        QTest::mouseMove(range.get(), at((from + to) / 2));
        QTest::mouseMove(range.get(), at(to));
        QTest::mouseRelease(range.get(), Qt::LeftButton, {}, at(to));
    }

    std::unique_ptr<QuietHoursRange> range;
    int changes = 0;
};

using Values = QPair<int, int>;

// Where a value sits on a 720 px bar: 24 px margins, 672 px of track.
int xOf(int minutes)
{
    return 24 + minutes * 672 / 1440;
}

} // namespace

class QuietHoursRangeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void gestures_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<Values>("before");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<Values>("after");

        // The nearer thumb goes; 24 h is 1440 whatever its minutes were.
        QTest::newRow("left edge to the right edge")
            << 720 << Values(75, 600) << 24 << 696 << Values(1440, 600);
        // Noon plus the minutes the thumb had.
        QTest::newRow("end thumb to noon")
            << 720 << Values(1380, 485) << xOf(485) << 360 << Values(1380, 725);
        // A tap moves the nearer thumb to the hour under it.
        QTest::newRow("tap") << 720 << Values(60, 900) << 360 << 360 << Values(60, 720);
        // Past the margins the bar clamps to the ends of the day.
        QTest::newRow("beyond the left margin")
            << 720 << Values(600, 1380) << 300 << 0 << Values(0, 1380);
        // Narrower than its margins: no track, every position is the start of the day.
        QTest::newRow("narrow bar") << 40 << Values(60, 900) << 20 << 30 << Values(0, 900);
    }

    void gestures()
    {
        QFETCH(int, width);
        QFETCH(Values, before);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(Values, after);
        Bar bar(before.first, before.second, width);
        if (from == to) {
            QTest::mouseClick(bar.range.get(), Qt::LeftButton, {}, bar.at(from));
        } else {
            bar.drag(from, to);
        }
        QCOMPARE(Values(bar.range->start(), bar.range->end()), after);
    }

    void stackedThumbsAlternate()
    {
        Bar bar(600, 600, 720);
        const QList<Values> expected {{720, 600}, {600, 720}, {720, 600}};
        for (const Values &values : expected) {
            bar.range->setValues(600, 600, true);
            bar.drag(xOf(600), 360);
            QCOMPARE(Values(bar.range->start(), bar.range->end()), values);
        }
    }

    void disabledBarIgnoresInput()
    {
        Bar bar(1380, 480, 720, false);
        bar.drag(24, 360);
        bar.range->setFocus();
        QTest::keyClick(bar.range.get(), Qt::Key_Right);
        QCOMPARE(bar.changes, 0);
        QCOMPARE(Values(bar.range->start(), bar.range->end()), Values(1380, 480));
    }

    // Over midnight the bar's lower thumb is the end; the keyboard moves thumbs by minutes and
    // Tab walks from the lower thumb to the upper one.
    void keyboardMovesTheFocusedThumbByMinutes()
    {
        QWidget window;
        auto *before = new QWidget(&window);
        before->setFocusPolicy(Qt::StrongFocus);
        Bar bar(1380, 480, 720);
        bar.range->setParent(&window);
        window.show();
        bar.range->show();
        before->setFocus();
        QTest::keyClick(before, Qt::Key_Tab);
        QTRY_VERIFY(bar.range->hasFocus());
        QCOMPARE(bar.range->keyboardThumb(), 0);
        QTest::keyClick(bar.range.get(), Qt::Key_Right);
        QCOMPARE(Values(bar.range->start(), bar.range->end()), Values(1380, 481));
        QTest::keyClick(bar.range.get(), Qt::Key_Tab);
        QVERIFY(bar.range->hasFocus());
        QCOMPARE(bar.range->keyboardThumb(), 1);
        QTest::keyClick(bar.range.get(), Qt::Key_PageUp);
        QCOMPARE(Values(bar.range->start(), bar.range->end()), Values(1440, 481));
        // The lower thumb stops at the upper one.
        QTest::keyClick(bar.range.get(), Qt::Key_Home);
        QTest::keyClick(bar.range.get(), Qt::Key_Backtab);
        QCOMPARE(bar.range->keyboardThumb(), 0);
        QTest::keyClick(bar.range.get(), Qt::Key_End);
        QCOMPARE(bar.range->start(), bar.range->end());
    }

    void thumbsReadTheirTimeAndTakeValues()
    {
        Bar bar(1380, 480, 720);
        QAccessibleInterface *range = QAccessible::queryAccessibleInterface(bar.range.get());
        QVERIFY(range);
        QCOMPARE(range->childCount(), 2);
        QAccessibleInterface *lower = range->child(0);
        QAccessibleInterface *upper = range->child(1);
        QCOMPARE(lower->role(), QAccessible::Slider);
        QCOMPARE(lower->text(QAccessible::Name), QStringLiteral("结束 8 时 0 分"));
        QCOMPARE(upper->text(QAccessible::Name), QStringLiteral("开始 23 时 0 分"));
        QCOMPARE(range->indexOfChild(upper), 1);
        QCOMPARE(upper->parent(), range);

        QAccessibleValueInterface *value = upper->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->maximumValue().toInt(), 1440);
        // Rounded to whole minutes.
        value->setCurrentValue(1379.6);
        QCOMPARE(Values(bar.range->start(), bar.range->end()), Values(1380, 480));
        value->setCurrentValue(1262.4);
        QCOMPARE(Values(bar.range->start(), bar.range->end()), Values(1262, 480));
        QCOMPARE(upper->text(QAccessible::Name), QStringLiteral("开始 21 时 2 分"));
    }
};

QTEST_MAIN(QuietHoursRangeTest)
#include "quiet_hours_range_test.moc"
