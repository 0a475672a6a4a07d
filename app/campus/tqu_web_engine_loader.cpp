#include "campus/tqu_browser_controller.h"
#include "campus/tqu_web_engine_library.h"

namespace zhixiu::campus {

std::unique_ptr<TquBrowserController> TquBrowserController::create()
{
    ZhixiuTquWebEngineFactory *const factory = tquWebEngineFactory();
    return std::make_unique<TquBrowserController>(std::unique_ptr<TquWebEngine>(factory()));
}

} // namespace zhixiu::campus
