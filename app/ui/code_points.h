#pragma once

#include <QString>

namespace zhixiu {

// Unicode code points in `text`; a character outside the basic plane counts once.
qsizetype codePointCount(const QString &text);

} // namespace zhixiu
