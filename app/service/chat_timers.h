#pragma once

#include <QDateTime>
#include <QTimer>

#include <chrono>

namespace zhixiu {

// The conversation store's timers (and the model worker's poll), named so a test source can treat
// each one on its own.
enum class ChatTimer {
    Heartbeat,
    Watchdog,
    Reconnect,
    Cooldown,
    StartupRetry,
    CacheDebounce,
    DraftDebounce,
    // The personal model worker's poll, which lives beside the store and takes its timers.
    ModelPoll,
    // The conversation screen's time labels, which move on at the local day's end.
    DayChange
};

// Where the conversation store takes its intervals and the current time from. Every interval
// is given at its real length; a test source shortens them and can note what was asked for.
class ChatTimers
{
public:
    virtual ~ChatTimers() = default;

    // The interval the timer `which`, asked to wait `nominal`, really waits.
    virtual std::chrono::milliseconds scaled(ChatTimer which, std::chrono::milliseconds nominal)
    {
        Q_UNUSED(which);
        return nominal;
    }
    virtual QDateTime now() const { return QDateTime::currentDateTimeUtc(); }

    void start(QTimer &timer, ChatTimer which, std::chrono::milliseconds nominal)
    {
        timer.start(scaled(which, nominal));
    }
};

} // namespace zhixiu
