#include "models/log.h"

Q_LOGGING_CATEGORY(lcModels, "zhixiu.models", QtInfoMsg)
