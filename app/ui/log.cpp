#include "ui/log.h"

Q_LOGGING_CATEGORY(lcUi, "zhixiu.ui", QtInfoMsg)
