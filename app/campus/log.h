#pragma once

#include <QLoggingCategory>

// Developer logs of the campus connection: steps and error kinds, never a cookie, password,
// ticket or the school's data.
Q_DECLARE_LOGGING_CATEGORY(lcCampus)
