#pragma once

#include "api_request.h"

#include <optional>

namespace zhixiu::devserver {

// The checks of campus data before it is stored: the service keeps only what the user
// consented to and never anything that looks like a login credential, whatever a device sends.
// Each throws ApiError 400 with the reason.

inline constexpr qsizetype maxCourses = 1000;
inline constexpr qsizetype maxGradeRecords = 5000;

// A "kbList" or "sjkList": a list of flat course objects; with full false, only the basic
// members.
void checkCourses(const Json &courses, bool full);
// The grade records: flat objects with grade fields only.
void checkGradeRecords(const Json &records);
// The term's "week_one_monday": a date "YYYY-MM-DD", or nothing when null or absent.
std::optional<QString> weekOneMonday(const Json &body);
// A campus service's cookie text "name=value; name2=value2": the service's business cookies
// only.
void checkServiceCookies(const QString &serviceKey, const QString &cookies);

} // namespace zhixiu::devserver
