#include "ui/motion.h"

#include <QApplication>

namespace zhixiu::ui {

bool reducedMotion()
{
    if (qEnvironmentVariable("ZHIXIU_REDUCED_MOTION") == QLatin1String("1"))
        return true;
#ifdef Q_OS_WIN
    // Qt maps the system's UI-effects switch here; other platforms expose no such setting.
    return !QApplication::isEffectEnabled(Qt::UI_General);
#else
    return false;
#endif
}

} // namespace zhixiu::ui
