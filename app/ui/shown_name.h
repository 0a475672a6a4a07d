#pragma once

#include <QString>

namespace zhixiu {

// A name, file name or title from outside as shown: without control and format characters
// (the marks that turn the direction of text, zero-width characters) and line breaks, so that
// "invoice\u202Efdp.exe" cannot pose as "invoiceexe.pdf" nor "ro\u200Bot" as "root".
QString shownName(const QString &name);

} // namespace zhixiu
