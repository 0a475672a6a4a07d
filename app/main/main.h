#pragma once

#include "channel/host.h"

#include "platform/platform.h"
#include <QWidget>

#include <QCoroTask>

namespace zhixiu {

class ZhixiuApp;

// Takes every screen and dialog down and leaves an empty content slot: the app's last frame.
void replaceUi(QWidget *slot);

// The start-up sequence; it ends with the app root placed in the host's content slot.
QCoro::Task<ZhixiuApp *> main(ZhixiuHost host, platform::Platform platform);

} // namespace zhixiu
