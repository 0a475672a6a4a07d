#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zhixiu::platform {

namespace detail {

// Resumes the waiting coroutine once, from the event loop: never inside the signal's emission
// or the object's destructor, where the waiter could delete what is still running.
class OnceResumer
{
public:
    void suspend(std::coroutine_handle<> handle) { m_handle = handle; }
    void resume(bool emitted)
    {
        if (m_done)
            return;
        m_done = true;
        m_emitted = emitted;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [handle = std::exchange(m_handle, {})] {
                if (handle)
                    handle.resume();
            },
            Qt::QueuedConnection);
    }
    bool done() const { return m_done; }
    bool emitted() const { return m_emitted; }

private:
    std::coroutine_handle<> m_handle;
    bool m_done = false;
    bool m_emitted = false;
};

template<typename Signal> class EmittedOrGone
{
public:
    EmittedOrGone(QObject *object, Signal signal)
        : m_object(object)
        , m_signal(signal)
        , m_state(std::make_shared<OnceResumer>())
    { }

    bool await_ready() const noexcept { return !m_object; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_state->suspend(handle);
        auto *object
            = static_cast<typename QtPrivate::FunctionPointer<Signal>::Object *>(m_object.data());
        QObject::connect(object, m_signal, object,
                         [state = m_state](auto &&...) { state->resume(true); });
        QObject::connect(object, &QObject::destroyed, [state = m_state] { state->resume(false); });
    }

    bool await_resume() const noexcept { return m_state->emitted(); }

private:
    QPointer<QObject> m_object;
    Signal m_signal;
    std::shared_ptr<OnceResumer> m_state;
};

template<typename T> class Elsewhere
{
public:
    explicit Elsewhere(std::function<T()> work)
        : m_state(std::make_shared<State>())
        , m_work(std::move(work))
    { }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_state->handle = handle;
        QThreadPool::globalInstance()->start([state = m_state, work = std::move(m_work)] {
            try {
                state->result = work();
            } catch (...) {
                state->failure = std::current_exception();
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [state] { state->handle.resume(); },
                Qt::QueuedConnection);
        });
    }

    T await_resume()
    {
        if (m_state->failure)
            std::rethrow_exception(m_state->failure);
        return std::move(*m_state->result);
    }

private:
    struct State
    {
        std::coroutine_handle<> handle;
        std::optional<T> result;
        std::exception_ptr failure;
    };
    std::shared_ptr<State> m_state;
    std::function<T()> m_work;
};

} // namespace detail

// Runs `work` on a thread of the global pool and resumes on the UI thread with its result or
// its failure. `work` must touch nothing that the UI thread owns.
template<typename T> QCoro::Task<T> onWorkerThread(std::function<T()> work)
{
    co_return co_await detail::Elsewhere<T>(std::move(work));
}

// Waits until `object` emits `signal` (true) or is destroyed first (false). Unlike a plain
// signal awaiter it never waits forever for an object that is gone.
template<typename Signal> QCoro::Task<bool> emittedOrGone(QObject *object, Signal signal)
{
    co_return co_await detail::EmittedOrGone<Signal>(object, signal);
}

} // namespace zhixiu::platform
