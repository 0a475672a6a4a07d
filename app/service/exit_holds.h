#pragma once

#include <QCoroTask>

#include <chrono>

namespace zhixiu {

// Marks work that should still finish when the program is asked to end: the conversation's
// last cache write, the worker's goodbye to the service, a diagnostics upload. The orderly exit
// waits for the holds before the process goes.
class ExitHold
{
public:
    ExitHold();
    ~ExitHold();
    ExitHold(const ExitHold &) = delete;
    ExitHold &operator=(const ExitHold &) = delete;
};

// How many holds are taken now.
int exitHoldCount();

// Completes when no hold is left, or after `limit` at the latest.
QCoro::Task<void> exitHoldsReleased(std::chrono::milliseconds limit);

} // namespace zhixiu
