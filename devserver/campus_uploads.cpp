/*
 * Decides whether campus data sent by a device may be stored, throwing a 400 ApiError at the first
 * thing that does not fit. Course and grade lists pass through the same two steps, a check of the
 * list's shape and size and then a check of each object's members, before their own allowed names
 * are applied. Cookies are matched by name against the list of the service they are meant for.
 * Nothing is altered or dropped along the way, so callers store what they passed in.
 */
#include "campus_uploads.h"

#include <QDate>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace zhixiu::devserver {

namespace {

// The name and value limits count code points, not bytes or UTF-16 units.
constexpr qsizetype maxCourseMembers = 200;
constexpr qsizetype maxMemberNameLength = 100;
constexpr qsizetype maxCourseValueLength = 4000;
constexpr qsizetype maxGradeValueLength = 500;

// The members a timetable keeps when only the basic timetable is allowed.
const QSet<QString> basicCourseMembers {
    QStringLiteral("kcmc"), QStringLiteral("xqj"),       QStringLiteral("xqjmc"),
    QStringLiteral("jcs"),  QStringLiteral("jc"),        QStringLiteral("jcsm"),
    QStringLiteral("zcd"),  QStringLiteral("zcmc"),      QStringLiteral("zc"),
    QStringLiteral("kssj"), QStringLiteral("sksj_kssj"), QStringLiteral("kssj_hhmm"),
    QStringLiteral("jssj"), QStringLiteral("sksj_jssj"), QStringLiteral("jssj_hhmm")};

// A closed list: a grade record with any other member is refused, so a new field has to be added
// here before clients may send it.
const QSet<QString> gradeFields {
    QStringLiteral("year"),        QStringLiteral("semester"),    QStringLiteral("course"),
    QStringLiteral("course_code"), QStringLiteral("grade"),       QStringLiteral("credits"),
    QStringLiteral("grade_point"), QStringLiteral("course_type"), QStringLiteral("exam_type"),
    QStringLiteral("remark"),      QStringLiteral("invalidated")};

// The business cookies each campus service may receive; the devserver keeps its own copy of the
// client's lists.
const QHash<QString, QStringList> businessCookies {
    {QStringLiteral("study_status"),
     {QStringLiteral("JSESSIONID"), QStringLiteral("SF_cookie_1"),
      QStringLiteral("_dx_captcha_vid"), QStringLiteral("_dx_uzZo5y")}},
    {QStringLiteral("messages"),
     {QStringLiteral("csid"), QStringLiteral("source"), QStringLiteral("JSESSIONID"),
      QStringLiteral("SESSION")}},
    {QStringLiteral("empty_classroom"),
     {QStringLiteral("JSESSIONID"), QStringLiteral("route"), QStringLiteral("zhqt_authorization"),
      QStringLiteral("PORTAL-TOKEN"), QStringLiteral("SF_cookie_5")}}};

// Not anchored, so a match anywhere in a member name is enough: "userToken" and "SESSION_ID" are
// both refused.
const QRegularExpression credentialName(
    QStringLiteral("password|passwd|cookie|ticket|token|session|authorization|credential|secret|"
                   "castgc"),
    QRegularExpression::CaseInsensitiveOption);
// Values are held to narrower patterns with an equals sign, so a text that merely mentions a
// ticket passes while a link containing "ticket=" does not.
const QRegularExpression credentialValue(QStringLiteral("ticket=|jsessionid=|castgc="),
                                         QRegularExpression::CaseInsensitiveOption);

// Returns the error instead of throwing it, so the throw stays visible at the place of the check.
ApiError refusal(const QString &detail)
{
    return ApiError(400, detail);
}

// A string as its text, anything else as JSON renders it.
QString textForm(const Json &value)
{
    // Lets the length limit cover numbers too: 3.5 is measured as the three characters "3.5".
    return value.is_string() ? fromJsonText(value) : QString::fromStdString(value.dump());
}

// QString::size() would count a character outside the basic plane, such as an emoji, as two; here
// it is one.
qsizetype codePoints(const QString &text)
{
    return text.toUcs4().size();
}

// Tests the type first, so the size is compared only for a real list of objects. An empty list
// passes.
void checkObjectList(const Json &list, qsizetype maxItems, const QString &notObjects,
                     const QString &tooMany)
{
    if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const Json &item) {
            return item.is_object();
        }))
        throw refusal(notObjects);
    if (qsizetype(list.size()) > maxItems)
        throw refusal(tooMany);
}

// Flat members only, none longer than maxValueLength, none named like or carrying a credential.
void checkFlatObject(const Json &item, qsizetype maxValueLength, const QString &what)
{
    for (const auto &[key, value] : item.items()) {
        const QString name = QString::fromStdString(key);
        // Comes before the shape check, so a member named "token" is reported as a credential
        // whatever it holds. The message names neither the member nor its value.
        if (credentialName.match(name).hasMatch()
            || (value.is_string() && credentialValue.match(fromJsonText(value)).hasMatch()))
            throw refusal(what + QStringLiteral("包含登录凭据，不能保存"));
        // Refusing arrays and objects as values is what lets the credential check look at one
        // level only.
        if (value.is_structured() || codePoints(name) > maxMemberNameLength
            || codePoints(textForm(value)) > maxValueLength)
            throw refusal(what + QStringLiteral("包含无法识别的字段"));
    }
}

} // namespace

// Called once for each course list, so the limit of maxCourses applies to each list by itself. The
// size, credential and shape checks hold with full access as well; full only lifts the limit to
// basicCourseMembers.
void checkCourses(const Json &courses, bool full)
{
    const QString what = QStringLiteral("课表");
    checkObjectList(courses, maxCourses, QStringLiteral("课表必须是课程对象的列表"),
                    QStringLiteral("课程不能超过 %1 门").arg(maxCourses));
    for (const Json &course : courses) {
        if (qsizetype(course.size()) > maxCourseMembers)
            throw refusal(what + QStringLiteral("包含无法识别的字段"));
        checkFlatObject(course, maxCourseValueLength, what);
        if (full)
            continue;
        for (const auto &[key, value] : course.items())
            if (!basicCourseMembers.contains(QString::fromStdString(key)))
                throw refusal(QStringLiteral("未获完整课表授权，不能上传字段 %1")
                                  .arg(QString::fromStdString(key)));
    }
}

void checkGradeRecords(const Json &records)
{
    checkObjectList(records, maxGradeRecords, QStringLiteral("成绩必须是记录对象的列表"),
                    QStringLiteral("成绩记录不能超过 %1 条").arg(maxGradeRecords));
    for (const Json &record : records) {
        checkFlatObject(record, maxGradeValueLength, QStringLiteral("成绩"));
        // Looks for foreign names only; a record may lack any of the listed fields.
        for (const auto &[key, value] : record.items())
            if (!gradeFields.contains(QString::fromStdString(key)))
                throw refusal(
                    QStringLiteral("成绩记录不能包含字段 %1").arg(QString::fromStdString(key)));
    }
}

// Missing and null both mean that no date was given and return nothing, while any other value must
// be a date.
std::optional<QString> weekOneMonday(const Json &body)
{
    const auto found = body.find("week_one_monday");
    if (found == body.end() || found->is_null())
        return std::nullopt;
    // A value that is not a string becomes an empty text, which fails the pattern below and so
    // gets the same 400 as a malformed date.
    const QString text = found->is_string() ? fromJsonText(*found) : QString();
    static const QRegularExpression datePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    // The pattern fixes the shape and the digits, and QDate then rules out days that do not exist:
    // "2024-02-30" passes the first test and fails the second.
    if (!datePattern.match(text).hasMatch()
        || !QDate::fromString(text, QStringLiteral("yyyy-MM-dd")).isValid())
        throw refusal(QStringLiteral("week_one_monday 必须是 YYYY-MM-DD 格式的日期或 null"));
    return text;
}

void checkServiceCookies(const QString &serviceKey, const QString &cookies)
{
    // A service without an entry yields an empty list, so any cookie for it is refused.
    const QStringList allowed = businessCookies.value(serviceKey);
    // For "messages", "JSESSIONID=a; route=b" passes its first piece and is refused at "route".
    // Empty pieces, as after a trailing semicolon, are skipped.
    for (const QString &raw : cookies.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty())
            continue;
        // The name only: a cookie's value is never repeated in an answer.
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        // Below 1 covers both a piece without an equals sign (-1) and one without a name (0). The
        // first equals sign ends the name, so a value may contain more of them; the name must
        // match in case.
        if (equals < 1 || !allowed.contains(piece.left(equals)))
            throw refusal(QStringLiteral("只能交出这项功能的业务 Cookie"));
    }
}

} // namespace zhixiu::devserver
