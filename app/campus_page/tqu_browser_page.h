#pragma once

#include "ui/page.h"

#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace zhixiu::platform {
class SecureRandom;
}

namespace zhixiu::campus {

class TquBrowserController;
class TquSession;

// Timers, engine and page scripts of a campus browser screen; tests shorten the timers.
struct TquBrowserPageOptions
{
    std::chrono::milliseconds responseTimeout {35'000};
    std::chrono::milliseconds settleDelay {350};
    std::chrono::milliseconds recheckDelay {1'000};
    // A CAS page without a recognisable form goes to the user after this many re-checks.
    int stalledChecks = 5;
    // Empty: TquBrowserController::create().
    std::function<std::unique_ptr<TquBrowserController>()> makeController;
    // The text of a page script by file name; empty: the app's own scripts.
    std::function<QString(const QString &name)> asset;
};

// The screen in which the user logs in to the university and the app reads a university site
// or picks up a campus service's session. Its result: absent on cancel, {"retry": true} after
// a failure in background verification, else the mode's result.
class TquBrowserPage : public ui::Page
{
    Q_OBJECT

public:
    struct Parameters
    {
        std::shared_ptr<TquSession> session;
        std::shared_ptr<platform::SecureRandom> random;
        bool timetable = false;
        bool grades = false;
        std::optional<QString> service;
        std::function<void(std::optional<QVariant>)> onResult;
        bool updatePassword = false;
    };

    explicit TquBrowserPage(Parameters parameters, TquBrowserPageOptions options = {},
                            QWidget *parent = nullptr);
    ~TquBrowserPage() override;

    // False while a background visit works without the user: its host keeps the screen
    // shown (a hidden page stops its timers) but covered, and lets it through when true.
    bool wantsUser() const;

Q_SIGNALS:
    void wantsUserChanged(bool wanted);

public:
    // The screen's flow; outlives the widget until its browser has been cleaned up.
    struct State;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();

    std::shared_ptr<State> m_state;
    bool m_started = false;
    bool m_wantsUser = true;
};

} // namespace zhixiu::campus
