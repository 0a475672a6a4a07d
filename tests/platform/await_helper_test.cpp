// The tests' await() helper: a task that outlives its time limit must not resume into the
// helper's frame, long gone by then.

#include "await.h"

#include <QCoroSignal>
#include <QTest>

#include <cstring>

using zhixiu::testing::await;

namespace {

QCoro::Task<int> valueWhenNamed(QObject *gate)
{
    co_await qCoro(gate, &QObject::objectNameChanged);
    co_return 7;
}

// Lets the late task end while this frame lies where await()'s did, filled with a pattern that
// a resumption into the old frame would overwrite.
[[gnu::noinline]] bool lateEndLeavesTheStackAlone(QObject &gate)
{
    volatile unsigned char fill[8192];
    for (unsigned char &byte : const_cast<unsigned char(&)[8192]>(fill))
        byte = 0xA5;
    gate.setObjectName(QStringLiteral("open"));
    QCoreApplication::processEvents();
    for (const unsigned char byte : const_cast<unsigned char(&)[8192]>(fill)) {
        if (byte != 0xA5)
            return false;
    }
    return true;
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
