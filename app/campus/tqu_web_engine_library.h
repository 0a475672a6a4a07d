#pragma once

#include "campus/tqu_web_engine.h"

#include <QString>

namespace zhixiu::campus {

// Where the web-view library is: by default beside the library that holds this code (app.so in
// data/). A program that links the campus room itself names it before the first browser.
void setTquWebEngineLibrary(const QString &path);
QString tquWebEngineLibrary();

// Loads the web-view library once per process and returns its factory. Throws TquBrowserError
// when it cannot be loaded on this device, or when remote debugging was asked for (the
// browser would be open to every local user); a later call tries again.
ZhixiuTquWebEngineFactory *tquWebEngineFactory();

} // namespace zhixiu::campus
