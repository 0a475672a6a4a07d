// The device's timetable copy and the class it says is on at a given moment.

#include "campus/class_timetable.h"

#include <QTest>

using namespace zhixiu::campus;
using json = nlohmann::ordered_json;

// Q_DECLARE_METATYPE makes ClassCourse known to the meta-type system, through which a QTest data
// table stores its cells and QFETCH reads them back. It has to stand at global scope, outside the
// unnamed namespace below.
Q_DECLARE_METATYPE(ClassCourse)

namespace {

// Week one of the term begins on this Monday.
const QDate kMonday(2026, 9, 7);

// Builds a class held in periods 1-2, by default from 08:00 to 09:40, so that a row names only
// what it varies.
ClassCourse course(QString weekday, QString weeks, QString start = QStringLiteral("08:00"),
                   QString end = QStringLiteral("09:40"))
{
    // Filled by position: name, weekday, periods, weeks, start, end. All six are strings, so a
    // swapped pair would still compile.
    return {QStringLiteral("高等数学"), std::move(weekday), QStringLiteral("1-2"),
            std::move(weeks),           std::move(start),   std::move(end)};
}

// A local time in 2026, the year of kMonday. Week numbers follow by counting from 7 September: the
// 14th opens week two, the 21st week three.
QDateTime at(int month, int day, int hour, int minute)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute));
}

} // namespace

// QTest calls a slot ending in _data first and then runs its namesake once per row. The other two
// slots run once.
class ClassTimetableTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void currentClass_data();
    void currentClass();
    void overlappingClassesEndWithTheLast();
    void copyKeepsTheBasicFields();
    void storedCopyReadsBack_data();
    void storedCopyReadsBack();
};

// A row holds one class, a moment and the end expected for it. Rows with unreadable weeks,
// weekdays or times expect no class at all, not a guess.
void ClassTimetableTest::currentClass_data()
{
    QTest::addColumn<QDate>("monday");
    QTest::addColumn<ClassCourse>("course");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("end");

    const QString term = QStringLiteral("1-16周");
    // An invalid QDateTime in the "end" column stands for "no class on"; currentClass() tests it
    // with isValid().
    const QDateTime free;
    const QDateTime mondayEnd = at(9, 7, 9, 40);
    QTest::newRow("in class, week one")
        << kMonday << course("1", term) << at(9, 7, 8, 30) << mondayEnd;
    QTest::newRow("its first minute")
        << kMonday << course("1", term) << at(9, 7, 8, 0) << mondayEnd;
    // The end is exclusive while the start is inclusive: 08:00 counts as in class, 09:40 no longer
    // does.
    QTest::newRow("its end") << kMonday << course("1", term) << at(9, 7, 9, 40) << free;
    QTest::newRow("just before") << kMonday << course("1", term) << at(9, 7, 7, 59) << free;
    QTest::newRow("another weekday") << kMonday << course("2", term) << at(9, 7, 8, 30) << free;
    QTest::newRow("Tuesday") << kMonday << course("2", term) << at(9, 8, 8, 30) << at(9, 8, 9, 40);
    QTest::newRow("Sunday is seven")
        << kMonday << course("7", term) << at(9, 13, 8, 30) << at(9, 13, 9, 40);
    // 21 December is 105 days after the first Monday, 105 / 7 = 15 full weeks, so it lies in week
    // 16. A week later is week 17, past the list.
    QTest::newRow("last week of the list")
        << kMonday << course("1", term) << at(12, 21, 8, 30) << at(12, 21, 9, 40);
    QTest::newRow("after the term") << kMonday << course("1", term) << at(12, 28, 8, 30) << free;
    QTest::newRow("before the term") << kMonday << course("1", term) << at(8, 31, 8, 30) << free;
    QTest::newRow("weeks without 周")
        << kMonday << course("1", "1-16") << at(9, 7, 8, 30) << mondayEnd;
    QTest::newRow("odd weeks, week three")
        << kMonday << course("1", "1-15单") << at(9, 21, 8, 30) << at(9, 21, 9, 40);
    QTest::newRow("odd weeks, week two")
        << kMonday << course("1", "1-15单") << at(9, 14, 8, 30) << free;
    QTest::newRow("even weeks, week two")
        << kMonday << course("1", "2-16双") << at(9, 14, 8, 30) << at(9, 14, 9, 40);
    QTest::newRow("even weeks, week three")
        << kMonday << course("1", "2-16双") << at(9, 21, 8, 30) << free;
    QTest::newRow("even weeks in brackets")
        << kMonday << course("1", "2-12周(双)") << at(9, 14, 8, 30) << at(9, 14, 9, 40);
    // 5 October is 28 days on, hence week five, the lone entry. 28 September in the next row is
    // week four, in the gap between 3 and 5.
    QTest::newRow("list, hit on a single week")
        << kMonday << course("1", "1-3周,5周,7-9周") << at(10, 5, 8, 30) << at(10, 5, 9, 40);
    QTest::newRow("list, between its ranges")
        << kMonday << course("1", "1-3周,5周,7-9周") << at(9, 28, 8, 30) << free;
    QTest::newRow("list with a full-width comma")
        << kMonday << course("1", "1，3") << at(9, 21, 8, 30) << at(9, 21, 9, 40);
    // Week two lies inside 1-7 but is even, and 10-12 does not reach it. The parity mark has to
    // bind to its own range within the list.
    QTest::newRow("list with an odd range")
        << kMonday << course("1", "1-7单,10-12") << at(9, 14, 8, 30) << free;
    QTest::newRow("times with seconds")
        << kMonday << course("1", term, "08:00:00", "09:40:00") << at(9, 7, 8, 30) << mondayEnd;
    QTest::newRow("times without a colon")
        << kMonday << course("1", term, "0800", "0940") << at(9, 7, 8, 30) << mondayEnd;
    QTest::newRow("hour of one digit")
        << kMonday << course("1", term, "8:00", "9:40") << at(9, 7, 8, 30) << mondayEnd;
    // An end earlier than the start belongs to the next day, so Monday's 23:00 class ends on
    // Tuesday at 01:00.
    QTest::newRow("across midnight, before it")
        << kMonday << course("1", term, "23:00", "01:00") << at(9, 7, 23, 30) << at(9, 8, 1, 0);
    QTest::newRow("across midnight, after it")
        << kMonday << course("1", term, "23:00", "01:00") << at(9, 8, 0, 30) << at(9, 8, 1, 0);
    QTest::newRow("across midnight, the next evening")
        << kMonday << course("1", term, "23:00", "01:00") << at(9, 8, 23, 30) << free;
    // By date, 14 September is already week two, which the weeks "1" exclude. The class began on
    // Sunday the 13th, in week one, and the week of its beginning decides.
    QTest::newRow("across midnight into the next week counts its own week")
        << kMonday << course("7", "1", "23:00", "01:00") << at(9, 14, 0, 30) << at(9, 14, 1, 0);
    QTest::newRow("unknown weeks") << kMonday << course("1", "第1-16周") << at(9, 7, 8, 30) << free;
    QTest::newRow("parity alone") << kMonday << course("1", "单周") << at(9, 7, 8, 30) << free;
    QTest::newRow("reversed range") << kMonday << course("1", "16-1") << at(9, 7, 8, 30) << free;
    QTest::newRow("no weeks") << kMonday << course("1", "") << at(9, 7, 8, 30) << free;
    QTest::newRow("weekday as a name")
        << kMonday << course("星期一", term) << at(9, 7, 8, 30) << free;
    QTest::newRow("weekday eight") << kMonday << course("8", term) << at(9, 7, 8, 30) << free;
    QTest::newRow("unknown start")
        << kMonday << course("1", term, "八点", "09:40") << at(9, 7, 8, 30) << free;
    QTest::newRow("no end") << kMonday << course("1", term, "08:00", "") << at(9, 7, 8, 30) << free;
    QTest::newRow("hour 25") << kMonday << course("1", term, "08:00", "25:00") << at(9, 7, 8, 30)
                             << free;
    // Equal times mean no class, even at that very minute; they are not read as a class crossing
    // midnight and lasting a whole day.
    QTest::newRow("start equals end")
        << kMonday << course("1", term, "08:00", "08:00") << at(9, 7, 8, 0) << free;
    QTest::newRow("no first Monday") << QDate() << course("1", term) << at(9, 7, 8, 30) << free;
    // The anchor date must itself be a Monday, as week numbers are counted from it.
    QTest::newRow("first Monday on a Tuesday")
        << QDate(2026, 9, 8) << course("1", term) << at(9, 7, 8, 30) << free;
}

void ClassTimetableTest::currentClass()
{
    QFETCH(QDate, monday);
    QFETCH(ClassCourse, course);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, end);
    // The qualified name is needed: inside this class, plain currentClass would find the test slot
    // instead.
    const std::optional<ClassSlot> slot = zhixiu::campus::currentClass({monday, {course}}, now);
    // Compared first, since a failed QCOMPARE returns from the slot before the slot's fields are
    // looked at.
    QCOMPARE(slot.has_value(), end.isValid());
    if (slot) {
        QCOMPARE(slot->end, end);
        QCOMPARE(slot->course, course.name);
        // The table has no column for the start, so only its bound is checked: a class that is on
        // has already begun.
        QVERIFY(slot->start <= now);
    }
}

// At 09:00 three classes are on: two end at 09:40, one at 10:30. The one ending last must be
// reported, with its own name.
void ClassTimetableTest::overlappingClassesEndWithTheLast()
{
    ClassCourse later = course("1", "1-16", "08:50", "10:30");
    later.name = QStringLiteral("线性代数");
    // The longest-running class sits in the middle, so picking simply the first or the last match
    // would fail.
    const ClassTimetable timetable {kMonday, {course("1", "1-16"), later, course("1", "1-16")}};
    const std::optional<ClassSlot> slot = zhixiu::campus::currentClass(timetable, at(9, 7, 9, 0));
    QVERIFY(slot);
    QCOMPARE(slot->course, QStringLiteral("线性代数"));
    QCOMPARE(slot->end, at(9, 7, 10, 30));
}

// Only course name, weekday, periods, weeks and times stay, whichever of the school's names
// carries the times.
void ClassTimetableTest::copyKeepsTheBasicFields()
{
    // The entries differ on purpose: the weekday comes as a number or as a string, and the second
    // course has an empty sksj_kssj, so its start must come from kssj_hhmm. The last two are a
    // bare string and an object whose values have the wrong types.
    const json data = {{"year", 2026},
                       {"kbList",
                        json::array({{{"kcmc", "高等数学"},
                                      {"xm", "王老师"},
                                      {"cdmc", "A1-203"},
                                      {"xqj", 1},
                                      {"jcs", "1-2"},
                                      {"zcd", "1-16周"},
                                      {"kssj", "08:00"},
                                      {"jssj", "09:40"}},
                                     {{"kcmc", "线性代数"},
                                      {"xqj", "3"},
                                      {"zcd", "1-8周"},
                                      {"sksj_kssj", ""},
                                      {"kssj_hhmm", "1400"},
                                      {"sksj_jssj", "15:40"}},
                                     "not a course",
                                     {{"kcmc", json::object()}, {"xqj", true}}})},
                       {"sjkList", json::array({{{"kcmc", "劳动教育"}}})}};
    const ClassTimetable copy = classTimetableFrom(data, QStringLiteral("2026-09-07"));
    // The bare string is dropped, while the object with unusable values stays as an empty course,
    // hence three entries. Times are copied as written: "1400" gains no colon.
    const ClassTimetable expected {kMonday,
                                   {{"高等数学", "1", "1-2", "1-16周", "08:00", "09:40"},
                                    {"线性代数", "3", "", "1-8周", "1400", "15:40"},
                                    {}}};
    QCOMPARE(copy, expected);
    const QString text = classTimetableText(copy);
    // Teacher, room, the second list and the year must be missing from the stored text itself, not
    // just from the struct.
    for (const char *gone : {"王老师", "A1-203", "劳动教育", "year"})
        QVERIFY2(!text.contains(QString::fromUtf8(gone)), gone);
    // Writing and reading again must give an equal timetable, the empty course included.
    QCOMPARE(readClassTimetable(text), std::optional<ClassTimetable>(copy));
}

// Only a text that cannot be read as an object gives nothing. A missing Monday or courses of the
// wrong type still give a copy, with an invalid date or an empty list.
void ClassTimetableTest::storedCopyReadsBack_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<int>("courses");
    QTest::addColumn<QDate>("monday");
    QTest::newRow("whole") << QStringLiteral(
        "{\"week_one_monday\":\"2026-09-07\",\"courses\":[{\"kcmc\":\"高等数学\",\"xqj\":\"1\"}]}")
                           << true << 1 << kMonday;
    QTest::newRow("no Monday") << QStringLiteral("{\"week_one_monday\":null,\"courses\":[]}")
                               << true << 0 << QDate();
    QTest::newRow("courses of another type")
        << QStringLiteral("{\"week_one_monday\":\"2026-09-07\",\"courses\":{}}") << true << 0
        << kMonday;
    QTest::newRow("a list") << QStringLiteral("[]") << false << 0 << QDate();
    QTest::newRow("not JSON") << QStringLiteral("{\"courses\":") << false << 0 << QDate();
    // The 200 brackets are balanced, so this is well-formed JSON and is refused for its depth.
    QTest::newRow("nested too deep") << QStringLiteral("{\"courses\":")
            + QString(200, QLatin1Char('[')) + QString(200, QLatin1Char(']')) + QLatin1Char('}')
                                     << false << 0 << QDate();
}

void ClassTimetableTest::storedCopyReadsBack()
{
    QFETCH(QString, text);
    QFETCH(bool, readable);
    QFETCH(int, courses);
    QFETCH(QDate, monday);
    const std::optional<ClassTimetable> copy = readClassTimetable(text);
    QCOMPARE(copy.has_value(), readable);
    // For unreadable texts the courses and monday columns are mere fillers and are not compared.
    if (copy) {
        // The cast matches the column's type, as QCOMPARE expects both sides to be of one type.
        QCOMPARE(int(copy->courses.size()), courses);
        QCOMPARE(copy->weekOneMonday, monday);
    }
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(ClassTimetableTest)
#include "class_timetable_test.moc"
