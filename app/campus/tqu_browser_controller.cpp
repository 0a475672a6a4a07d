#include "campus/tqu_browser_controller.h"

namespace zhixiu::campus {

namespace {

TquBrowserController *activeController = nullptr;

} // namespace

TquBrowserController *TquBrowserController::active()
{
    return activeController;
}

} // namespace zhixiu::campus
