#pragma once

#include "channel/device_channel.h"

#include <QCoroTask>

namespace zhixiu {

// Calls the shell over the device channel and waits for its answer; a call that can no longer
// be answered (the channel went away) ends as "not implemented".
QCoro::Task<channel::MethodResult> callShell(channel::MethodChannel *channel, QString method,
                                             QVariant argument = {});

} // namespace zhixiu
