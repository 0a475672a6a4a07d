/*
 * Filters whole code points rather than UTF-16 units, so characters outside the basic plane are
 * classified correctly; tabs count as controls and vanish without leaving a space.
 */
#include "ui/shown_name.h"

#include <QList>

namespace zhixiu {

QString shownName(const QString &name)
{
    QString shown;
    shown.reserve(name.size());
    for (const uint codePoint : name.toUcs4()) {
        const char32_t c = codePoint;
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            break;
        default:
            shown += QString::fromUcs4(&c, 1);
        }
    }
    return shown;
}

} // namespace zhixiu
