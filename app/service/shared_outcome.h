#pragma once

#include <QCoreApplication>
#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zhixiu {

// The owner of a SharedOutcome went away before the work it stood for ended.
class OutcomeAbandoned : public std::runtime_error
{
public:
    OutcomeAbandoned()
        : std::runtime_error("the work was abandoned before it ended")
    { }
};

// The one outcome of work that several coroutines wait for: the first caller starts the work
// and settles the outcome, every caller (before or after) gets that value or that failure.
// Destroying it unsettled fails every waiter with OutcomeAbandoned, so nobody waits forever.
// Waiters resume from the event loop, never inside succeed(), fail() or the destructor.
template<typename T = void> class SharedOutcome
{
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State
    {
        bool settled = false;
        std::optional<Stored> value;
        std::exception_ptr failure;
        std::vector<std::coroutine_handle<>> waiting;
    };

    struct Settled
    {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->settled; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiting.push_back(handle); }
        void await_resume() const noexcept { }
    };

public:
    SharedOutcome()
        : m_state(std::make_shared<State>())
    { }
    ~SharedOutcome() { settle(std::make_exception_ptr(OutcomeAbandoned())); }
    SharedOutcome(const SharedOutcome &) = delete;
    SharedOutcome &operator=(const SharedOutcome &) = delete;

    bool settled() const { return m_state->settled; }

    void succeed() requires std::is_void_v<T>
    {
        if (m_state->settled)
            return;
        m_state->value.emplace();
        settle(nullptr);
    }
    void succeed(Stored value) requires(!std::is_void_v<T>)
    {
        if (m_state->settled)
            return;
        m_state->value.emplace(std::move(value));
        settle(nullptr);
    }
    void fail(std::exception_ptr failure) { settle(std::move(failure)); }

    // The outcome; waits until it is settled.
    QCoro::Task<T> wait() const { return waitOn(m_state); }

private:
    static QCoro::Task<T> waitOn(std::shared_ptr<State> state)
    {
        Settled settled {state};
        co_await settled;
        if (state->failure)
            std::rethrow_exception(state->failure);
        if constexpr (!std::is_void_v<T>)
            co_return *state->value;
    }

    // Only the first settlement counts.
    void settle(std::exception_ptr failure)
    {
        if (m_state->settled)
            return;
        m_state->settled = true;
        m_state->failure = std::move(failure);
        for (std::coroutine_handle<> handle : std::exchange(m_state->waiting, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

    std::shared_ptr<State> m_state;
};

} // namespace zhixiu
