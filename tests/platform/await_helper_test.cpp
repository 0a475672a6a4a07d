// The tests' await() helper: a task that outlives its time limit must not resume into the
// helper's frame, long gone by then.

#include "await.h"

#include <QCoroSignal>
#include <QTest>

#include <algorithm>
#include <cstring>

using zhixiu::testing::await;

namespace {

QCoro::Task<int> valueWhenNamed(QObject *gate)
{
    co_await qCoro(gate, &QObject::objectNameChanged);
    co_return 7;
}

// Where the pattern lies; kept outside so that the compiler cannot assume it unchanged.
unsigned char *volatile g_fill = nullptr;

// Lets the late task end while this frame lies where await()'s did, filled with a pattern that
// a resumption into the old frame would overwrite.
[[gnu::noinline]] bool lateEndLeavesTheStackAlone(QObject &gate)
{
    unsigned char fill[8192];
    std::memset(fill, 0xA5, sizeof fill);
    g_fill = fill;
    gate.setObjectName(QStringLiteral("open"));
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
        QObject gate;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(valueWhenNamed(&gate), 20));
        QVERIFY(lateEndLeavesTheStackAlone(gate));
        // The helper still works afterwards.
        QObject next;
        QTimer::singleShot(0, &next, [&next] { next.setObjectName(QStringLiteral("now")); });
        QCOMPARE(await(valueWhenNamed(&next)), 7);
    }
};

QTEST_GUILESS_MAIN(AwaitHelperTest)
#include "await_helper_test.moc"
