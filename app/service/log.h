#pragma once

#include <QLoggingCategory>

// Developer logs of the service room. Lines name what failed and the kind of failure, never a
// message text, token, key or address with its query. Debug lines are off unless enabled with
// QT_LOGGING_RULES, e.g. "zhixiu.*.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcService)
Q_DECLARE_LOGGING_CATEGORY(lcStore)
Q_DECLARE_LOGGING_CATEGORY(lcDiagnostics)
