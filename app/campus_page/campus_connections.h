#pragma once

#include "campus_page/tqu_browser_page.h"
#include "platform/platform.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace zhixiu {
class ChatClient;
}

namespace zhixiu::campus {

struct CampusConnectionsOptions
{
    std::chrono::milliseconds interval {10'000};
    // How long a service whose hidden visit failed is left alone, per service version.
    std::chrono::milliseconds pause {120'000};
    // Empty: the current time.
    std::function<QDateTime()> clock;
    // Timers of the hidden visits.
    TquBrowserPageOptions page;
};

// Repairs the campus services that the service reports as needing a new login, while the
// conversation screen is in front: a hidden campus browser in an overlay above the screen logs
// in again (automatically with a saved password) and the fresh business cookies go to the
// service. The browser comes into view only when the user has to type or solve something, and
// the user may cancel it; a cancelled prompt is not repeated for the same campus login state.
class CampusConnections : public QObject
{
    Q_OBJECT

public:
    // `screen` is the conversation screen; the overlay goes over it. `isMounted` answers whether
    // the screen is still alive. Starts the periodic check and checks at once.
    CampusConnections(ChatClient &client, platform::Platform platform, QWidget *screen,
                      std::function<bool()> isMounted, CampusConnectionsOptions options = {});
    ~CampusConnections() override;

    // One pass over the campus services; never fails.
    QCoro::Task<void> check();
    // Ends everything, a visible prompt included, without a connect request.
    void dispose();

    bool running() const;
    bool disposed() const;
    // Source id, ":" and revision of the campus login whose prompt the user cancelled.
    std::optional<QString> dismissed() const;
    // Per service key, ":" and version: the time before which that service is not retried.
    QHash<QString, QDateTime> suppressed() const;
    // The running visit, in its overlay; none between visits.
    TquBrowserPage *visit() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace zhixiu::campus
