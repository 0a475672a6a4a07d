#pragma once

#include <QCoroTask>

#include <utility>

namespace zhixiu {

// Runs work that nobody waits for. A failure it lets escape is recorded as "unhandled_error"
// through the current diagnostics recorder and then dropped, so it never reaches the starter.
void runDetached(QCoro::Task<void> task);

namespace detail {
template<typename T> QCoro::Task<void> discardResult(QCoro::Task<T> task)
{
    co_await task;
}
} // namespace detail

template<typename T> void runDetached(QCoro::Task<T> task)
{
    runDetached(detail::discardResult(std::move(task)));
}

} // namespace zhixiu
