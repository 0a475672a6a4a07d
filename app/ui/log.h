#pragma once

#include <QLoggingCategory>

// Developer logs of the screens; no message texts, tokens or keys.
Q_DECLARE_LOGGING_CATEGORY(lcUi)
