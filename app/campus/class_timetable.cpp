/*
 * Turns the school's course list into a timetable, stores and restores it as JSON text, and finds
 * the class running at a given moment. Both readers build their courses through the same helper,
 * which keeps the fields as plain text. Weekday, times and weeks are interpreted only during the
 * search for the current class, so a course with an unreadable field survives storage and is
 * merely passed over there.
 */
#include "campus/class_timetable.h"

#include "service/http_exchange.h"
#include "service/json_fields.h"

#include <QRegularExpression>
#include <QTime>

namespace zhixiu::campus {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMaxCourses = 1000;
constexpr qsizetype kMaxFieldLength = 100;
// Week lists beyond this are not a term's.
constexpr int kMaxWeek = 60;

// The school writes a value as text or as a number; anything else, or anything too long to be
// one of these fields, reads as empty.
QString fieldText(const json &course, const char *name)
{
    const json *value = json_fields::member(course, name);
    QString text;
    if (value && value->is_string())
        text = QString::fromStdString(value->get_ref<const std::string &>());
    else if (value && value->is_number_integer())
        text = QString::fromStdString(value->dump());
    // The length is measured before trimming, so padding counts towards the limit.
    return text.size() > kMaxFieldLength ? QString() : text.trimmed();
}

// The first of the school's names for one field that holds a value.
QString firstField(const json &course, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (QString text = fieldText(course, name); !text.isEmpty())
            return text;
    return {};
}

// The values are placed by position, so their order must match the fields of ClassCourse; a swap
// of two texts would still compile.
ClassCourse courseOf(const json &course, std::initializer_list<const char *> starts,
                     std::initializer_list<const char *> ends)
{
    return {fieldText(course, "kcmc"), fieldText(course, "xqj"),   fieldText(course, "jcs"),
            fieldText(course, "zcd"),  firstField(course, starts), firstField(course, ends)};
}

std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// "8:00", "08:00", "08:00:00" or "0800".
std::optional<QTime> timeOfDay(const QString &text)
{
    // The colon is optional, so "800" backtracks to 8 and 00. Seconds are accepted but dropped.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{1,2}):?([0-9]{2})(?::[0-9]{2})?")));
    const QRegularExpressionMatch match = shape.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QTime time(match.captured(1).toInt(), match.captured(2).toInt());
    // The pattern lets "24:00" or "08:75" through; QTime rejects them here.
    return time.isValid() ? std::optional<QTime>(time) : std::nullopt;
}

std::optional<int> weekday(const QString &text)
{
    bool number = false;
    const int day = text.toInt(&number);
    return number && day >= 1 && day <= 7 ? std::optional<int>(day) : std::nullopt;
}

} // namespace

// Without a course array the result still carries the week-one date. That date is not checked
// here: an unreadable one stays invalid, and the search for the current class refuses it.
ClassTimetable classTimetableFrom(const json &data, std::optional<QString> weekOneMonday)
{
    ClassTimetable timetable;
    if (weekOneMonday)
        timetable.weekOneMonday = QDate::fromString(*weekOneMonday, Qt::ISODate);
    const json *list = json_fields::member(data, "kbList");
    if (!list || !list->is_array())
        return timetable;
    for (const json &course : *list) {
        if (timetable.courses.size() == kMaxCourses)
            break;
        if (!course.is_object())
            continue;
        timetable.courses.push_back(courseOf(course, {"kssj", "sksj_kssj", "kssj_hhmm"},
                                             {"jssj", "sksj_jssj", "jssj_hhmm"}));
    }
    return timetable;
}

// Start and end go out under one name each, whichever of the school's names supplied them, so
// reading back needs only "kssj" and "jssj".
QString classTimetableText(const ClassTimetable &timetable)
{
    json courses = json::array();
    for (const ClassCourse &course : timetable.courses)
        courses.push_back({{"kcmc", utf8(course.name)},
                           {"xqj", utf8(course.weekday)},
                           {"jcs", utf8(course.periods)},
                           {"zcd", utf8(course.weeks)},
                           {"kssj", utf8(course.start)},
                           {"jssj", utf8(course.end)}});
    json record = json::object();
    record["week_one_monday"] = timetable.weekOneMonday.isValid()
        ? json(utf8(timetable.weekOneMonday.toString(Qt::ISODate)))
        : json(nullptr);
    record["courses"] = std::move(courses);
    return QString::fromStdString(record.dump());
}

// Only text that is not a JSON object gives no timetable; a record without a course array gives an
// empty one. A null date reads as empty text and so becomes an invalid date again.
std::optional<ClassTimetable> readClassTimetable(const QString &text)
{
    const std::optional<json> record = parseJson(utf8(text));
    if (!record || !record->is_object())
        return std::nullopt;
    ClassTimetable timetable;
    timetable.weekOneMonday = QDate::fromString(fieldText(*record, "week_one_monday"), Qt::ISODate);
    const json *courses = json_fields::member(*record, "courses");
    if (!courses || !courses->is_array())
        return timetable;
    for (const json &course : *courses) {
        if (timetable.courses.size() == kMaxCourses)
            break;
        if (course.is_object())
            timetable.courses.push_back(courseOf(course, {"kssj"}, {"jssj"}));
    }
    return timetable;
}

// No value means the list could not be read, which differs from false. For "1-8周,10-16周(双)" and
// week 12, the first piece does not match, the second covers 12 and its even parity agrees, so the
// answer is true.
std::optional<bool> weeksInclude(const QString &weeks, int week)
{
    QString list = weeks;
    list.remove(QStringLiteral("周")).remove(QLatin1Char(' '));
    if (list.isEmpty())
        return std::nullopt;
    // "3", "1-16", then the parity: "单" or "双", bare or in either kind of brackets.
    static const QRegularExpression part(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{1,2})(?:-([0-9]{1,2}))?(?:([单双])|[(（]([单双])[)）])?")));
    bool included = false;
    for (const QString &piece : list.split(QRegularExpression(QStringLiteral("[,，、]")))) {
        const QRegularExpressionMatch match = part.match(piece);
        // One unreadable piece voids the whole list, even after an earlier piece has matched;
        // hence the loop does not stop at a match.
        if (!match.hasMatch())
            return std::nullopt;
        const int first = match.captured(1).toInt();
        const int last = match.captured(2).isEmpty() ? first : match.captured(2).toInt();
        if (first < 1 || last < first || last > kMaxWeek)
            return std::nullopt;
        // At most one of the two groups captures, so joining them gives the bare or the bracketed
        // parity.
        const QString parity = match.captured(3) + match.captured(4);
        if (week >= first && week <= last
            && (parity.isEmpty() || (parity == u"单") == (week % 2 == 1)))
            included = true;
    }
    return included;
}

std::optional<ClassSlot> currentClass(const ClassTimetable &timetable, const QDateTime &now)
{
    const QDate monday = timetable.weekOneMonday;
    if (!monday.isValid() || monday.dayOfWeek() != Qt::Monday)
        return std::nullopt;
    const QDateTime local = now.toLocalTime();
    std::optional<ClassSlot> found;
    for (const ClassCourse &course : timetable.courses) {
        const std::optional<int> day = weekday(course.weekday);
        const std::optional<QTime> start = timeOfDay(course.start);
        const std::optional<QTime> end = timeOfDay(course.end);
        // Equal times would otherwise count as ending the next day and make a class of 24 hours.
        if (!day || !start || !end || *start == *end)
            continue;
        // A class that runs past midnight began the day before.
        for (const QDate date : {local.date(), local.date().addDays(-1)}) {
            const qint64 days = monday.daysTo(date);
            // Days before week one must go, since division truncates towards zero: -3 / 7 is 0 and
            // would pass as week 1.
            if (date.dayOfWeek() != *day || days < 0)
                continue;
            // Days 0 to 6 are week 1 and day 7 starts week 2. An unreadable week list also differs
            // from true, so its course is skipped.
            if (weeksInclude(course.weeks, int(days / 7) + 1) != true)
                continue;
            const QDateTime begins(date, *start);
            // A class from 23:00 to 01:00 ends on the following date; at 00:30 it is found through
            // yesterday's date, with yesterday's weekday and week.
            const QDateTime ends(*end > *start ? date : date.addDays(1), *end);
            // The end is exclusive, so at 10:00 a class ending then gives way to one starting
            // then. Among overlapping classes the latest end wins, and on a tie the earlier in the
            // list stays.
            if (local >= begins && local < ends && (!found || ends > found->end))
                found = ClassSlot {course.name, begins, ends};
        }
    }
    return found;
}

} // namespace zhixiu::campus
