#pragma once

#include "campus/tqu_browser_flow.h"
#include "campus/tqu_visit.h"
#include "ui/page.h"

#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QStackedLayout;

namespace zhixiu::platform {
class SecureRandom;
}

namespace zhixiu::ui {
class SwitchRow;
}

namespace zhixiu::campus {

class TquSession;

using TquBrowserPageOptions = TquBrowserFlowOptions;

// The screen of a campus browser visit: the school's page when the user has something to do
// there, else the visit's progress. Its result goes to the callback set with setOnResult, or
// without one is the page's result: QVariant::fromValue(TquVisitResult), absent on cancel.
class TquBrowserPage : public ui::Page
{
    Q_OBJECT

public:
    TquBrowserPage(std::shared_ptr<TquSession> session,
                   std::shared_ptr<platform::SecureRandom> random, TquVisitRequest request,
                   TquBrowserPageOptions options = {}, QWidget *parent = nullptr);

    ~TquBrowserPage() override;

    // Before the screen is shown.
    void setOnResult(std::function<void(std::optional<TquVisitResult>)> onResult);

    // False while a background visit works without the user: its host keeps the screen
    // shown (a hidden page stops its timers) but covered, and lets it through when true.
    bool wantsUser() const;

Q_SIGNALS:
    void wantsUserChanged(bool wanted);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuild();
    void deliver();

    TquBrowserFlow *m_flow = nullptr;
    std::function<void(std::optional<TquVisitResult>)> m_onResult;
    bool m_started = false;
    bool m_wantsUser = true;

    QPointer<QWidget> m_verificationRow;
    QPointer<QWidget> m_manualRow;
    QPointer<ui::SwitchRow> m_rememberRow;
    QPointer<QWidget> m_messageRow;
    QPointer<QLabel> m_messageLabel;
    QPointer<QStackedLayout> m_viewStack;
    QPointer<QWidget> m_progressPanel;
    QPointer<QProgressBar> m_spinner;
    QPointer<QLabel> m_progressLabel;
    // The engine's view while it is placed in this screen.
    QPointer<QWidget> m_view;
};

} // namespace zhixiu::campus
