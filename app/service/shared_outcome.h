#pragma once

#include <QCoreApplication>
#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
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
        std::vector<std::function<void()>> waiting;
    };

    struct Settled
    {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->settled; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            state->waiting.push_back([handle] { handle.resume(); });
        }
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

    // Calls `settled` from the event loop once the outcome is settled (soon, if it is already).
    void whenSettled(std::function<void()> settled) const
    {
        if (m_state->settled)
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(settled),
                                      Qt::QueuedConnection);
        else
            m_state->waiting.push_back(std::move(settled));
    }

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
        for (std::function<void()> &waiter : std::exchange(m_state->waiting, {}))
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(waiter),
                                      Qt::QueuedConnection);
    }

    std::shared_ptr<State> m_state;
};

namespace detail {

struct EitherWake
{
    std::coroutine_handle<> handle;
    bool done = false;
    void wake()
    {
        if (done || !handle)
            return;
        done = true;
        std::exchange(handle, {}).resume();
    }
};

inline QCoro::Task<void> waitForWake(std::shared_ptr<EitherWake> wake)
{
    // A waiter destroyed while suspended must never be resumed by the later settlement.
    struct Guard
    {
        std::shared_ptr<EitherWake> wake;
        ~Guard() { wake->done = true; }
    } guard {wake};
    struct Suspend
    {
        std::shared_ptr<EitherWake> wake;
        bool await_ready() const noexcept { return wake->done; }
        void await_suspend(std::coroutine_handle<> handle) { wake->handle = handle; }
        void await_resume() const noexcept { }
    };
    Suspend suspend {wake};
    co_await suspend;
}

} // namespace detail

// Ends when either outcome is settled, whichever way; says nothing about which.
template<typename A, typename B>
QCoro::Task<void> eitherSettled(const SharedOutcome<A> &first, const SharedOutcome<B> &second)
{
    auto wake = std::make_shared<detail::EitherWake>();
    first.whenSettled([wake] { wake->wake(); });
    second.whenSettled([wake] { wake->wake(); });
    return detail::waitForWake(wake);
}

} // namespace zhixiu
