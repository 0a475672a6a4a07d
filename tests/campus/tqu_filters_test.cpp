// The timetable and grade filters, and the reading of the first week's Monday.

#include "campus/tqu_filters.h"

#include <QtTest>

using namespace zhixiu::campus;
using json = nlohmann::ordered_json;

Q_DECLARE_METATYPE(json)

namespace {

// `count` copies of one character, which may take several UTF-8 bytes.
std::string repeated(const char *character, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += character;
    return text;
}

json courses(int count)
{
    json list = json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"kcmc", "课" + std::to_string(i)}});
    return list;
}

json memberCourse(int count)
{
    json course = json::object();
    for (int i = 0; i < count; ++i)
        course["m" + std::to_string(i)] = i;
    return course;
}

json timetable(json course)
{
    return {{"kbList", json::array({std::move(course)})}};
}

json filteredTimetable(json course)
{
    return {{"kbList", json::array({std::move(course)})}, {"sjkList", json::array()}};
}

json records(int count)
{
    json list = json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"course", "课"}});
    return {{"records", std::move(list)}};
}

json gradeRecords(json::initializer_list_t list)
{
    return {{"records", json::array(list)}};
}

// What a filter hands back, as text.
QString kept(const json &value)
{
    return QString::fromStdString(value.dump());
}

// The filtered value as text, or the failure's text.
template<typename Filter> QString outcome(Filter filter)
{
    try {
        return kept(filter());
    } catch (const TquFilterError &error) {
        return error.message();
    }
}

const QString noTimetable = QStringLiteral("学校未返回个人课表，请确认登录状态");
const QString timetableChanged = QStringLiteral("课表格式发生变化");
const QString timetableUnknown = QStringLiteral("课表包含无法识别的字段，尚未上传");
const QString gradesChanged = QStringLiteral("成绩格式发生变化，尚未上传");
const QString gradesUnknown = QStringLiteral("成绩包含无法识别的字段，尚未上传");

} // namespace

class TquFiltersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void filterTquCourses_data()
    {
        QTest::addColumn<json>("data");
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, json data, bool full, const QString &expected) {
            QTest::newRow(name) << std::move(data) << full << expected;
        };

        const json course = {{"xm", "张老师"}, {"kcmc", "高数"},  {"cdmc", "A101"}, {"xqj", 1},
                             {"jcs", "1-2"},   {"zcd", "1-16周"}, {"jssj", "09:35"}};
        row("basic keeps the basic fields", timetable(course), false,
            kept(filteredTimetable({{"kcmc", "高数"},
                                    {"xqj", 1},
                                    {"jcs", "1-2"},
                                    {"zcd", "1-16周"},
                                    {"jssj", "09:35"}})));
        row("full keeps every member in its order", timetable(course), true,
            kept(filteredTimetable(course)));
        const json allBasic
            = {{"kcmc", 1},  {"xqj", 2},        {"xqjmc", 3},      {"jcs", 4},
               {"jc", 5},    {"jcsm", 6},       {"zcd", 7},        {"zcmc", 8},
               {"zc", 9},    {"kssj", 10},      {"sksj_kssj", 11}, {"kssj_hhmm", 12},
               {"jssj", 13}, {"sksj_jssj", 14}, {"jssj_hhmm", 15}};
        row("basic keeps all 15", timetable(allBasic), false, kept(filteredTimetable(allBasic)));
        row("scalars copied unchanged",
            timetable({{"kcmc", nullptr}, {"jc", true}, {"zc", 1.5}, {"xqj", -3}}), false,
            kept(filteredTimetable({{"kcmc", nullptr}, {"jc", true}, {"zc", 1.5}, {"xqj", -3}})));
        row("credential names dropped in any case even with full",
            timetable({{"kcmc", "高数"},
                       {"setCOOKIE", "a"},
                       {"Ticket", "b"},
                       {"ACCESS_TOKEN", "c"},
                       {"userPassword", "d"},
                       {"oldPASSWD", "e"},
                       {"authorization", "f"},
                       {"userCredentials", "g"},
                       {"clientSecret", "h"},
                       {"CasTgc", "i"}}),
            true, kept(filteredTimetable({{"kcmc", "高数"}})));
        row("credential-carrying values dropped",
            timetable({{"kcmc", "ticket office"},
                       {"jc", "https://jw/?TICKET=ST-1"},
                       {"zcd", "JSessionId=abc"},
                       {"xqj", "castgc=TGT-1"},
                       {"xm", "a; jsessionid=x"}}),
            true, kept(filteredTimetable({{"kcmc", "ticket office"}})));
        // Session and form-protection names of the school's systems, and look-alikes of the
        // credential names: full-width letters, other cases, a zero-width space inside.
        row("session and credential names dropped even with full",
            timetable({{"kcmc", "高数"},
                       {"JSESSIONID", "a"},
                       {"SESSION", "b"},
                       {"sessionid", "c"},
                       {"pwd", "d"},
                       {"csrf", "e"},
                       {"_csrf_token", "f"},
                       {"auth", "g"},
                       {"X-XSRF", "h"},
                       {"ｐａｓｓｗｏｒｄ", "i"},
                       {"ＪＳＥＳＳＩＯＮＩＤ", "j"},
                       {"PassWord", "k"},
                       {"SeSsIoN", "l"},
                       {"to\u200bken", "m"},
                       {"ＣＳＲＦ", "n"},
                       {"ＣｏｏｋｉＥ", "o"}}),
            true, kept(filteredTimetable({{"kcmc", "高数"}})));
        row("values that are CAS tickets dropped even with full",
            timetable({{"kcmc", "高数"},
                       {"jc", "TGT-3-9f8e7d6c5b4a39281706-cas"},
                       {"zcd", "ST-12-a1b2c3d4e5f6-cas"},
                       {"xm", "李 ST-1-abcdef012345-cas"},
                       {"cdmc", "ＴＧＴ-3-9f8e7d6c5b4a39281706-cas"},
                       {"xqj", "st-7-0123abcd4567-cas"},
                       {"jxbmc", "a; SESSION=0123abcd"},
                       {"kch", "ｔｉｃｋｅｔ=ST-1"},
                       {"zcmc", "1-16周"},
                       {"kclb", "ST-1"},
                       {"kcxz", "BEST-2024 course"},
                       {"khfsmc", "1ST-2024-term"}}),
            true,
            kept(filteredTimetable({{"kcmc", "高数"},
                                    {"zcmc", "1-16周"},
                                    {"kclb", "ST-1"},
                                    {"kcxz", "BEST-2024 course"},
                                    {"khfsmc", "1ST-2024-term"}})));
        row("queryModel and userModel accepted whatever their shape, dropped",
            timetable({{"queryModel", {{"a", {{"b", 1}}}}},
                       {"kcmc", "高数"},
                       {"userModel", json::array({1, {{"c", 2}}})}}),
            true, kept(filteredTimetable({{"kcmc", "高数"}})));
        row("nested object elsewhere", timetable({{"kcmc", "高数"}, {"xm", {{"a", 1}}}}), true,
            timetableUnknown);
        row("nested list elsewhere", timetable({{"kcmc", json::array({"高数"})}}), false,
            timetableUnknown);
        row("nested under a credential name", timetable({{"cookie", json::object()}}), true,
            timetableUnknown);

        row("missing sjkList", {{"kbList", json::array()}}, false,
            kept({{"kbList", json::array()}, {"sjkList", json::array()}}));
        row("null sjkList", {{"kbList", json::array()}, {"sjkList", nullptr}}, false,
            timetableChanged);
        row("sjkList filtered too, the output has only the two lists",
            {{"sjkList", json::array({{{"kcmc", "实习"}, {"xm", "李"}}})},
             {"year", 2024},
             {"kbList", json::array()},
             {"week_one_monday", "2024-09-02"}},
            false,
            kept({{"kbList", json::array()}, {"sjkList", json::array({{{"kcmc", "实习"}}})}}));
        row("sjkList a text", {{"kbList", json::array()}, {"sjkList", "[]"}}, false,
            timetableChanged);
        row("kbList absent", {{"sjkList", json::array()}}, false, noTimetable);
        row("kbList null", {{"kbList", nullptr}}, false, noTimetable);
        row("kbList an object", {{"kbList", json::object()}}, false, noTimetable);
        row("data not an object", json::array(), false, noTimetable);
        row("course not an object", {{"kbList", json::array({"高数"})}}, false, timetableChanged);

        row("1000 courses", {{"kbList", courses(1000)}}, false,
            kept({{"kbList", courses(1000)}, {"sjkList", json::array()}}));
        row("1001 courses", {{"kbList", courses(1001)}}, false, timetableChanged);
        row("1001 practice courses", {{"kbList", json::array()}, {"sjkList", courses(1001)}}, false,
            timetableChanged);
        row("200 members", timetable(memberCourse(200)), true,
            kept(filteredTimetable(memberCourse(200))));
        row("201 members", timetable(memberCourse(201)), true, timetableUnknown);
        // Code points, not bytes (3 per CJK character) nor UTF-16 units (2 per emoji).
        const std::string name100 = repeated("名", 100);
        row("name of 100 characters", timetable({{name100, 1}}), true,
            kept(filteredTimetable({{name100, 1}})));
        row("name of 101 characters", timetable({{name100 + "x", 1}}), true, timetableUnknown);
        const std::string value4000 = repeated("课", 4000);
        row("value of 4000 characters", timetable({{"kcmc", value4000}}), false,
            kept(filteredTimetable({{"kcmc", value4000}})));
        row("value of 4000 characters outside the BMP", timetable({{"kcmc", repeated("😀", 4000)}}),
            false, kept(filteredTimetable({{"kcmc", repeated("😀", 4000)}})));
        row("value of 4001 characters", timetable({{"kcmc", value4000 + "x"}}), false,
            timetableUnknown);
        row("too long outside the basic fields", timetable({{"xm", value4000 + "x"}}), false,
            timetableUnknown);
    }

    void filterTquCourses()
    {
        QFETCH(json, data);
        QFETCH(bool, full);
        QFETCH(QString, expected);
        QCOMPARE(outcome([&] { return zhixiu::campus::filterTquCourses(data, full); }), expected);
    }

    void filterTquGrades_data()
    {
        QTest::addColumn<json>("data");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, json data, const QString &expected) {
            QTest::newRow(name) << std::move(data) << expected;
        };

        row("fixed order, extra members dropped",
            gradeRecords({{{"invalidated", false},
                           {"remark", ""},
                           {"xh", "2021001"},
                           {"exam_type", "正常考试"},
                           {"course_type", "必修"},
                           {"grade_point", 4.0},
                           {"credits", 2.5},
                           {"grade", "95"},
                           {"detail", {{"nested", "never looked at"}}},
                           {"course_code", "MA101"},
                           {"course", "高数"},
                           {"semester", 1},
                           {"year", 2024}}}),
            kept(json::array({{{"year", 2024},
                               {"semester", 1},
                               {"course", "高数"},
                               {"course_code", "MA101"},
                               {"grade", "95"},
                               {"credits", 2.5},
                               {"grade_point", 4.0},
                               {"course_type", "必修"},
                               {"exam_type", "正常考试"},
                               {"remark", ""},
                               {"invalidated", false}}})));
        row("null copied, missing credits omitted, records in order",
            gradeRecords({{{"course", "高数"}, {"grade", nullptr}}, {{"course", "英语"}}}),
            kept(json::array({{{"course", "高数"}, {"grade", nullptr}}, {{"course", "英语"}}})));
        row("grade fields carrying tickets or sessions dropped",
            gradeRecords({{{"course", "高数"},
                           {"remark", "TGT-3-9f8e7d6c5b4a39281706-cas"},
                           {"course_code", "ST-12-a1b2c3d4e5f6-cas"},
                           {"exam_type", "JSESSIONID=0123abcd"},
                           {"grade", "95"}}}),
            kept(json::array({{{"course", "高数"}, {"grade", "95"}}})));
        row("no records", gradeRecords({}), kept(json::array()));
        const std::string remark500 = repeated("备", 500);
        row("remark of 500 characters", gradeRecords({{{"remark", remark500}}}),
            kept(json::array({{{"remark", remark500}}})));
        row("remark of 501 characters", gradeRecords({{{"remark", remark500 + "x"}}}),
            gradesUnknown);
        row("nested grade field", gradeRecords({{{"grade", {{"value", 95}}}}}), gradesUnknown);
        row("list in a grade field", gradeRecords({{{"course", json::array()}}}), gradesUnknown);
        row("5000 records", records(5000), kept(records(5000)["records"]));
        row("5001 records", records(5001), gradesChanged);
        row("record not an object", gradeRecords({"高数"}), gradesChanged);
        row("records missing", {{"kbList", json::array()}}, gradesChanged);
        row("records an object", {{"records", json::object()}}, gradesChanged);
        row("data not an object", "records", gradesChanged);
    }

    void filterTquGrades()
    {
        QFETCH(json, data);
        QFETCH(QString, expected);
        QCOMPARE(outcome([&] { return zhixiu::campus::filterTquGrades(data); }), expected);
    }

    void tquWeekOneMonday_data()
    {
        QTest::addColumn<json>("data");
        QTest::addColumn<QString>("expected");
        const QString none = QStringLiteral("(none)");
        const auto row = [](const char *name, json value, const QString &expected) {
            QTest::newRow(name) << json {{"week_one_monday", std::move(value)}} << expected;
        };
        row("a date", "2024-09-02", "2024-09-02");
        row("a leap day", "2024-02-29", "2024-02-29");
        row("no leap day", "2023-02-29", none);
        row("no such day", "2024-04-31", none);
        row("no such month", "2024-13-01", none);
        row("no year zero", "0000-01-01", none);
        row("unpadded", "2024-9-2", none);
        row("with a time", "2024-09-02T00:00:00", none);
        row("a newline after", "2024-09-02\n", none);
        row("full-width digits", "２０２４-09-02", none);
        row("slashes", "2024/09/02", none);
        row("a number", 20240902, none);
        row("null", nullptr, none);
        QTest::newRow("missing") << json {{"year", 2024}} << none;
        QTest::newRow("data not an object") << json("2024-09-02") << none;
    }

    void tquWeekOneMonday()
    {
        QFETCH(json, data);
        QFETCH(QString, expected);
        QCOMPARE(zhixiu::campus::tquWeekOneMonday(data).value_or(QStringLiteral("(none)")),
                 expected);
    }
};

QTEST_GUILESS_MAIN(TquFiltersTest)
#include "tqu_filters_test.moc"
