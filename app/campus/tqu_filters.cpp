#include "campus/tqu_filters.h"

#include "service/json_fields.h"

#include <QDate>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace zhixiu::campus {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t maxCourses = 1000;
constexpr std::size_t maxCourseMembers = 200;
constexpr std::size_t maxNameLength = 100;
constexpr std::size_t maxCourseValueLength = 4000;
constexpr std::size_t maxGradeRecords = 5000;
constexpr std::size_t maxGradeValueLength = 500;

constexpr std::array<std::string_view, 15> basicCourseFields {
    "kcmc", "xqj",  "xqjmc",     "jcs",       "jc",   "jcsm",      "zcd",      "zcmc",
    "zc",   "kssj", "sksj_kssj", "kssj_hhmm", "jssj", "sksj_jssj", "jssj_hhmm"};

constexpr std::array<const char *, 11> gradeFields {
    "year",        "semester",    "course",    "course_code", "grade",      "credits",
    "grade_point", "course_type", "exam_type", "remark",      "invalidated"};

// Lower case, so that matching ignores the letter case of names and values.
constexpr std::array<std::string_view, 9> credentialNameParts {
    "password",      "passwd",     "cookie", "ticket", "token",
    "authorization", "credential", "secret", "castgc"};
constexpr std::array<std::string_view, 3> credentialValueParts {
    "ticket=", "jsessionid=", "castgc="};

QString noTimetable()
{
    return QStringLiteral("学校未返回个人课表，请确认登录状态");
}
QString timetableChanged()
{
    return QStringLiteral("课表格式发生变化");
}
QString timetableUnknown()
{
    return QStringLiteral("课表包含无法识别的字段，尚未上传");
}
QString gradesChanged()
{
    return QStringLiteral("成绩格式发生变化，尚未上传");
}
QString gradesUnknown()
{
    return QStringLiteral("成绩包含无法识别的字段，尚未上传");
}

// Unicode code points of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t codePoints(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A string as its text, anything else (numbers, booleans, null) as JSON renders it.
std::size_t textFormLength(const json &value)
{
    return value.is_string() ? codePoints(value.get_ref<const std::string &>())
                             : value.dump().size();
}

// ASCII letter case only: the parts are ASCII, and other letters must not fold into them.
template<std::size_t N>
bool containsAnyIgnoringCase(std::string_view text, const std::array<std::string_view, N> &parts)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    });
    return std::any_of(parts.begin(), parts.end(), [&lower](std::string_view part) {
        return lower.find(part) != std::string::npos;
    });
}

bool isBasicCourseField(std::string_view name)
{
    return std::find(basicCourseFields.begin(), basicCourseFields.end(), name)
        != basicCourseFields.end();
}

json filterCourse(const json &course, bool full)
{
    if (!course.is_object())
        throw TquFilterError(timetableChanged());
    if (course.size() > maxCourseMembers)
        throw TquFilterError(timetableUnknown());
    json kept = json::object();
    for (const auto &[name, value] : course.items()) {
        // Whatever shape these two have, they never leave the device.
        if (name == "queryModel" || name == "userModel")
            continue;
        if (codePoints(name) > maxNameLength || value.is_structured()
            || textFormLength(value) > maxCourseValueLength)
            throw TquFilterError(timetableUnknown());
        if (containsAnyIgnoringCase(name, credentialNameParts))
            continue;
        if (value.is_string()
            && containsAnyIgnoringCase(value.get_ref<const std::string &>(), credentialValueParts))
            continue;
        if (full || isBasicCourseField(name))
            kept[name] = value;
    }
    return kept;
}

} // namespace

json filterTquCourses(const json &data, bool full)
{
    const json *timetable = json_fields::member(data, "kbList");
    if (!timetable || !timetable->is_array())
        throw TquFilterError(noTimetable());
    json filtered = json::object();
    for (const char *listName : {"kbList", "sjkList"}) {
        const json *list = json_fields::member(data, listName);
        // Only "sjkList" can be absent here.
        if (!list) {
            filtered[listName] = json::array();
            continue;
        }
        if (!list->is_array() || list->size() > maxCourses)
            throw TquFilterError(timetableChanged());
        json courses = json::array();
        for (const json &course : *list)
            courses.push_back(filterCourse(course, full));
        filtered[listName] = std::move(courses);
    }
    return filtered;
}

json filterTquGrades(const json &data)
{
    const json *records = json_fields::member(data, "records");
    if (!records || !records->is_array() || records->size() > maxGradeRecords)
        throw TquFilterError(gradesChanged());
    json filtered = json::array();
    for (const json &record : *records) {
        if (!record.is_object())
            throw TquFilterError(gradesChanged());
        json kept = json::object();
        // An absent field counts as "0", which is never too long.
        for (const char *field : gradeFields) {
            const auto found = record.find(field);
            if (found == record.end())
                continue;
            if (found->is_structured() || textFormLength(*found) > maxGradeValueLength)
                throw TquFilterError(gradesUnknown());
            kept[field] = *found;
        }
        filtered.push_back(std::move(kept));
    }
    return filtered;
}

std::optional<QString> tquWeekOneMonday(const json &data)
{
    const json *value = json_fields::member(data, "week_one_monday");
    if (!value || !value->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value->get_ref<const std::string &>());
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    if (!shape.match(text).hasMatch() || !QDate::fromString(text, Qt::ISODate).isValid())
        return std::nullopt;
    return text;
}

} // namespace zhixiu::campus
