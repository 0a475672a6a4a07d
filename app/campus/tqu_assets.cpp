#include "campus/tqu_assets.h"

#include <QFile>

namespace zhixiu::campus {

namespace {

QString resource(const QString &name)
{
    QFile file(QStringLiteral(":/assets/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

QString tquAsset(const QString &name)
{
    const QString text = resource(name);
    // The reading scripts share their helpers; each is evaluated on its own, so each comes
    // with them.
    if (!text.isEmpty() && (name == u"tqu_timetable.js" || name == u"tqu_grades.js"))
        return resource(QStringLiteral("tqu_reader.js")) + u'\n' + text;
    return text;
}

} // namespace zhixiu::campus
