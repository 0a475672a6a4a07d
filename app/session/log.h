#pragma once

#include <QLoggingCategory>

// Developer logs of signed-in sessions; no tokens, texts or keys.
Q_DECLARE_LOGGING_CATEGORY(lcSession)
