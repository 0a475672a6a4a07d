#pragma once

#include <QString>

namespace zhixiu::campus {

// The text of a page script shipped with the app (":/assets/" + name), e.g. "tqu_login.js";
// empty when there is no such script.
QString tquAsset(const QString &name);

} // namespace zhixiu::campus
