#include "campus/tqu_assets.h"

#include <QFile>

namespace zhixiu::campus {

QString tquAsset(const QString &name)
{
    QFile file(QStringLiteral(":/assets/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace zhixiu::campus
