/*
 * Counts the live ExitHold objects and lets the exit path wait, up to a time limit, until the
 * count falls to zero.
 */
#include "service/exit_holds.h"

#include <QDeadlineTimer>
#include <QObject>

#include <QCoroSignal>

namespace zhixiu {

namespace {

class Holds : public QObject
{
    Q_OBJECT
public:
    static Holds &instance()
    {
        static Holds holds;
        return holds;
    }
    int count = 0;

Q_SIGNALS:
    void released();
};

} // namespace

ExitHold::ExitHold()
{
    ++Holds::instance().count;
}

ExitHold::~ExitHold()
{
    Holds &holds = Holds::instance();
    if (--holds.count == 0)
        Q_EMIT holds.released();
}

int exitHoldCount()
{
    return Holds::instance().count;
}

QCoro::Task<void> exitHoldsReleased(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    Holds &holds = Holds::instance();
    // The count is checked again after each wake-up, since a new hold may be taken before the
    // coroutine resumes. The deadline is fixed once: with a 3 s limit, a second wait begun after 1
    // s gets only 2 s.
    while (holds.count > 0 && !deadline.hasExpired()) {
        const auto left = std::chrono::milliseconds(deadline.remainingTime());
        co_await qCoro(&holds, &Holds::released, left);
    }
}

} // namespace zhixiu

#include "exit_holds.moc"
