#pragma once

#include "campus/tqu_visit.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace zhixiu::platform {
class SecureRandom;
}

namespace zhixiu::campus {

class TquBrowserController;
class TquSession;

// Timers, engine and page scripts of a campus browser visit; tests shorten the timers.
struct TquBrowserFlowOptions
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

// One visit of the campus browser: it takes the browser slot, restores the account's cookies,
// follows the school's pages, logs in with the saved password or hands the page to the user,
// then reads the academic-affairs site or picks up a service's session, and cleans the browser
// up before it reports its result. The screen that hosts it only shows its state.
class TquBrowserFlow : public QObject
{
    Q_OBJECT

public:
    enum class Phase {
        Waiting, // for the one campus browser
        Starting, // setting the browser up, or a page is loading
        CasPage, // a CAS page is being examined
        AutomaticLogin, // the login script submits the saved password
        ManualLogin, // the user logs in on the school's page
        Verification, // the user solves the school's verification
        Reading, // the reading script runs on the academic-affairs site
        HandOver, // the service's session is saved and handed over
        Leaving, // the visit ends; waiting for the cleanup's turn
        Cleaning, // the browser is being cleaned up
        Closed, // cleaned up; the result is out
    };
    Q_ENUM(Phase)

    TquBrowserFlow(std::shared_ptr<TquSession> session,
                   std::shared_ptr<platform::SecureRandom> random, TquVisitRequest request,
                   TquBrowserFlowOptions options = {}, QObject *parent = nullptr);
    // The cleanup of a visit that has not closed goes on without the flow.
    ~TquBrowserFlow() override;

    const TquVisitRequest &request() const;
    Phase phase() const;
    // A failure text shown with a retry, or absent.
    std::optional<QString> message() const;
    // The user has something to do (or read): always outside background visits.
    bool wantsUser() const;
    // The user acts on the school's CAS page ("保持登录" applies).
    bool onLoginForm() const;
    // The browser's view belongs in the screen (once the engine made it), or nullptr.
    QWidget *view() const;
    bool rememberLogin() const;
    // Absent on cancel; meaningful once the phase is Closed.
    const std::optional<TquVisitResult> &result() const;

    // Sets the visit up; once.
    void start();
    // After a failure: the login page again, or the set-up again when it never got that far.
    void retry();
    // Ends the visit without a result.
    void cancel();
    // "保持登录": stores the choice, then configures the login script again for the same page.
    void setRememberLogin(bool remember);

Q_SIGNALS:
    void changed();
    // The phase became Closed.
    void finished();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace zhixiu::campus
