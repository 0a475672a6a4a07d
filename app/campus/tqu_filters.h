#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace zhixiu::campus {

// The timetable or grades cannot be uploaded; message() is the text the user sees.
class TquFilterError : public std::runtime_error
{
public:
    explicit TquFilterError(const QString &message)
        : std::runtime_error(message.toStdString())
    { }
    QString message() const { return QString::fromStdString(what()); }
};

// The timetable as it may leave the device: {"kbList": [...], "sjkList": [...]} with only the
// consented members of each course (every member with `full`, else the basic ones) and nothing
// that names or carries a credential. Throws TquFilterError when the shape is not the expected
// one, so that nothing unknown is uploaded.
nlohmann::ordered_json filterTquCourses(const nlohmann::ordered_json &data, bool full);

// The grade records as they may leave the device: only the grade fields, in a fixed order.
// Throws TquFilterError like filterTquCourses.
nlohmann::ordered_json filterTquGrades(const nlohmann::ordered_json &data);

// The timetable's "week_one_monday" when it is a real date written "YYYY-MM-DD".
std::optional<QString> tquWeekOneMonday(const nlohmann::ordered_json &data);

} // namespace zhixiu::campus
