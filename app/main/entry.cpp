#include "main/main.h"
#include "main/system_platform.h"

#include <QCoroTask>
#include <QLayout>
#include <QWidget>

extern "C" Q_DECL_EXPORT int zhixiu_app_main(const ZhixiuHost *host)
{
    if (!host || host->version != 1 || !host->contentSlot || !host->messenger
        || !host->contentSlot->layout())
        return 2;
    QCoro::connect(zhixiu::main(*host, zhixiu::systemPlatform()), host->contentSlot,
                   [](zhixiu::ZhixiuApp *) {});
    return 0;
}
