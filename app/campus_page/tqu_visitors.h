#pragma once

#include "campus/tqu_visit.h"
#include "campus_page/tqu_browser_page.h"

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <optional>

namespace zhixiu::platform {
class SecureRandom;
}

namespace zhixiu::campus {

// Visits pushed onto the navigator of the screen that holds `anchor`: the settings screen's.
// Without a navigator (the screen went) a visit answers as cancelled.
class NavigatorVisitor : public TquVisitor
{
public:
    NavigatorVisitor(QWidget *anchor, std::shared_ptr<platform::SecureRandom> random,
                     TquBrowserPageOptions options = {});

    QCoro::Task<std::optional<TquVisitResult>> visit(std::shared_ptr<TquSession> session,
                                                     TquVisitRequest request) override;

private:
    QPointer<QWidget> m_anchor;
    std::shared_ptr<platform::SecureRandom> m_random;
    TquBrowserPageOptions m_options;
};

} // namespace zhixiu::campus
