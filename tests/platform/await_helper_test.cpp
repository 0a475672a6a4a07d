// The tests' await() helper: a task that outlives its time limit must not resume into the
// helper's frame, long gone by then.

#include "await.h"

#include <QCoroSignal>
#include <QTest>

#include <algorithm>
#include <cstring>

using zhixiu::testing::await;

// A signal of our own: the awaited ones of Qt's classes carry a private tag QCoro does not fill.
class Gate : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void opened();
};

namespace {

QCoro::Task<int> valueWhenOpen(Gate *gate)
{
    co_await qCoro(gate, &Gate::opened);
    co_return 7;
}

// Where the pattern lies; kept outside so that the compiler cannot assume it unchanged.
unsigned char *volatile g_fill = nullptr;

// Lets the late task end while this frame lies where await()'s did, filled with a pattern that
// a resumption into the old frame would overwrite.
[[gnu::noinline]] bool lateEndLeavesTheStackAlone(Gate &gate)
{
    unsigned char fill[8192];
    std::memset(fill, 0xA5, sizeof fill);
    g_fill = fill;
    Q_EMIT gate.opened();
    QCoreApplication::processEvents();
    const unsigned char *seen = g_fill;
    g_fill = nullptr;
    return std::all_of(seen, seen + sizeof fill, [](unsigned char byte) { return byte == 0xA5; });
}

} // namespace

class AwaitHelperTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void taskEndingAfterTheLimitEndsHarmlessly()
    {
        Gate gate;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(valueWhenOpen(&gate), 20));
        QVERIFY(lateEndLeavesTheStackAlone(gate));
        // The helper still works afterwards.
        Gate next;
        QTimer::singleShot(0, &next, [&next] { Q_EMIT next.opened(); });
        QCOMPARE(await(valueWhenOpen(&next)), 7);
    }
};

QTEST_GUILESS_MAIN(AwaitHelperTest)
#include "await_helper_test.moc"
