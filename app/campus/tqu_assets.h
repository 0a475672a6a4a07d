#pragma once

#include <QString>

namespace zhixiu::campus {

// The text of a page script shipped with the app (":/assets/" + name), e.g. "tqu_login.js";
// a reading script comes with the helpers it shares (tqu_reader.js) before it. Empty when there
// is no such script.
QString tquAsset(const QString &name);

} // namespace zhixiu::campus
