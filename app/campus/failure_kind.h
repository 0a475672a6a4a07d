#pragma once

#include <QString>

#include <exception>

namespace zhixiu::campus {

// What kind of failure `failure` is, for a developer log line: the type of a foreign exception,
// the developer text of our own; never a text meant for the user or anything from the school.
QString failureKind(std::exception_ptr failure);

} // namespace zhixiu::campus
