#pragma once

#include "campus/campus_account.h"
#include "campus_page/tqu_browser_page.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace zhixiu::platform {
class SecureRandom;
}

namespace zhixiu::campus {

struct CampusConnectionsOptions
{
    // Empty: the current time.
    std::function<QDateTime()> clock;
    // Timers of the hidden visits.
    TquBrowserPageOptions page;
};

// The conversation screen's host of the campus account's background repairs: a hidden campus
// browser in an overlay above the screen logs in again (automatically with a saved password)
// and picks the fresh business cookies up. The browser comes into view only when the user has
// to type or solve something, and the user may cancel it. A visit happens only while the
// screen is mounted, on top and the app in front; one that must make way for another screen
// ends as a retry.
class CampusConnections : public QObject
{
    Q_OBJECT

public:
    // `screen` is the conversation screen; the overlay goes over it. `isMounted` answers whether
    // the screen is still alive.
    CampusConnections(std::shared_ptr<platform::SecureRandom> random, QWidget *screen,
                      std::function<bool()> isMounted, CampusConnectionsOptions options = {});
    ~CampusConnections() override;

    // What the campus part repairs through while the screen lives.
    std::shared_ptr<TquRepairVisitor> visitor() const;
    // Ends everything, a visible prompt included; the running visit answers as a retry.
    void dispose();
    bool disposed() const;
    // The running visit, in its overlay; none between visits.
    TquBrowserPage *visit() const;

    class Visitor;

private:
    std::shared_ptr<Visitor> m_visitor;
};

} // namespace zhixiu::campus
