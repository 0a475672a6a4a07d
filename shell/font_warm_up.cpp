#include "font_warm_up.h"

#ifdef ZHIXIU_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

FontWarmUp::FontWarmUp()
{
#ifdef ZHIXIU_HAVE_FONTCONFIG
    // The configuration is process-wide and its first load thread-safe; Qt's own FcInit then
    // finds it ready.
    m_thread = std::thread([] { FcInit(); });
#endif
}

FontWarmUp::~FontWarmUp()
{
    if (m_thread.joinable())
        m_thread.join();
}
