#pragma once

#include <QLoggingCategory>

// Developer logs of the personal model worker: what failed and its kind, never a key, a
// model answer or an endpoint address.
Q_DECLARE_LOGGING_CATEGORY(lcModels)
