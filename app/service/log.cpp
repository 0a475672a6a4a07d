#include "service/log.h"

Q_LOGGING_CATEGORY(lcService, "zhixiu.service", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStore, "zhixiu.store", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDiagnostics, "zhixiu.diagnostics", QtInfoMsg)
