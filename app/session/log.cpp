#include "session/log.h"

Q_LOGGING_CATEGORY(lcSession, "zhixiu.session", QtInfoMsg)
