#pragma once

#include "platform/platform.h"

namespace zhixiu {

// The real platform facilities of this machine.
platform::Platform systemPlatform();

} // namespace zhixiu
