#include "campus/tqu_browser_controller.h"

namespace zhixiu::campus {

namespace {

TquBrowserController *activeController = nullptr;

} // namespace

TquBrowserController *TquBrowserController::active()
{
    return activeController;
}

TquBrowserController::~TquBrowserController()
{
    resignActive();
}

void TquBrowserController::becomeActive()
{
    activeController = this;
}

void TquBrowserController::resignActive()
{
    if (activeController == this)
        activeController = nullptr;
}

} // namespace zhixiu::campus
