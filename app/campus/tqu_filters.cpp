#include "campus/tqu_filters.h"

#include "service/json_fields.h"

#include <QDate>
#include <QRegularExpression>

#include <algorithm>
#include <array>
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

// Folded (see folded()), so that other letter cases, full-width forms and hidden characters
// of these names match too.
constexpr std::array<std::u16string_view, 13> credentialNameParts {
    u"password", u"passwd", u"pwd",    u"secret", u"credential", u"session", u"token",
    u"ticket",   u"cookie", u"castgc", u"csrf",   u"xsrf",       u"auth"};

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

// The text as the credential checks read it: compatibility forms (full-width letters and the
// like) as their plain letters, case folded, without the invisible format characters that
// could split a word.
QString folded(std::string_view text)
{
    QString plain = QString::fromUtf8(text.data(), qsizetype(text.size()))
                        .normalized(QString::NormalizationForm_KC)
                        .toCaseFolded();
    plain.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return plain;
}

bool namesCredential(std::string_view name)
{
    const QString plain = folded(name);
    return std::any_of(credentialNameParts.begin(), credentialNameParts.end(),
                       [&plain](std::u16string_view part) {
                           return plain.contains(QStringView(part.data(), qsizetype(part.size())));
                       });
}

// A value that carries a credential: an assignment to a session, ticket or token name, or a
// CAS ticket itself ("TGT-1-…", "ST-2-…": a prefix, then at least 8 more characters with a
// digit among them, so that a course code such as "ST-1" stays).
bool carriesCredential(const json &value)
{
    if (!value.is_string())
        return false;
    static const QRegularExpression credential(
        QStringLiteral("(?:ticket|session(?:id)?|token|castgc|password|passwd|pwd|csrf|auth)\\s*="
                       "|(?<![\\p{L}\\p{N}])(?:tgt|pgtiou|pgt|st|pt)-(?=[\\p{L}\\p{N}._-]*\\p{N})"
                       "[\\p{L}\\p{N}._-]{8,}"));
    return credential.match(folded(value.get_ref<const std::string &>())).hasMatch();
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
        if (namesCredential(name) || carriesCredential(value))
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
            if (!carriesCredential(*found))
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
