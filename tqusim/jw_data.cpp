#include "jw_data.h"

#include "campus.h"

#include <QJsonArray>

namespace zhixiu::tqusim {

namespace {

struct Course
{
    const char *name;
    const char *teacher;
    const char *room;
    const char *weeks;
    int weekday;
    const char *periods;
    const char *code;
    const char *credits;
    const char *kind;
};

const Course courses[] = {
    {"高等数学A(一)", "王建国", "教1-201", "1-16周", 1, "1-2", "MATH1001", "5.0", "必修"},
    {"大学物理A(一)", "吴晓东", "理科楼201", "3-18周", 1, "5-6", "PHYS1001", "4.0", "必修"},
    {"大学英语(一)", "李晓梅", "外语楼305", "1-16周", 2, "3-4", "ENGL1001", "3.0", "必修"},
    {"程序设计基础", "陈思远", "信息楼B204", "1-12周", 3, "1-2", "COMP1002", "3.5", "必修"},
    {"程序设计基础(实验)", "陈思远", "信息楼机房402", "2-12周(双)", 3, "5-6", "COMP1003", "0.5",
     "必修"},
    {"思想道德与法治", "赵宏", "教2-108", "1-8周", 4, "3-4", "MARX1001", "3.0", "必修"},
    {"体育(一)", "周海涛", "东区体育场", "1-16周", 4, "7-8", "PHED1001", "1.0", "必修"},
    {"线性代数", "孙立群", "教1-305", "1-16周", 5, "1-2", "MATH1003", "3.0", "必修"},
    {"形势与政策", "郑敏", "教3-101", "9-12周", 5, "9-10", "MARX1005", "0.5", "必修"},
    {"中国古典诗词鉴赏", "林清源", "文科楼412", "1-8周", 2, "11-12", "CHIN2101", "2.0", "选修"},
};

const char *const weekdayNames[]
    = {"星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日"};

// Paging members the system puts in every answer and object, whatever they describe.
QJsonObject queryModel(int pageSize = 15, int page = 1, int total = 0)
{
    return {{QStringLiteral("currentPage"), page},
            {QStringLiteral("currentResult"), 0},
            {QStringLiteral("entityOrField"), false},
            {QStringLiteral("limit"), pageSize},
            {QStringLiteral("offset"), 0},
            {QStringLiteral("pageNo"), 0},
            {QStringLiteral("pageSize"), pageSize},
            {QStringLiteral("showCount"), 10},
            {QStringLiteral("sorts"), QJsonArray()},
            {QStringLiteral("totalCount"), total},
            {QStringLiteral("totalPage"), 0},
            {QStringLiteral("totalResult"), total}};
}

QJsonObject userModel()
{
    return {{QStringLiteral("monitor"), false},      {QStringLiteral("roleCount"), 0},
            {QStringLiteral("roleKeys"), QString()}, {QStringLiteral("roleValues"), QString()},
            {QStringLiteral("status"), 0},           {QStringLiteral("usable"), false}};
}

QString schoolYear(int year)
{
    return QStringLiteral("%1-%2").arg(year).arg(year + 1);
}

QJsonObject course(const Course &row, int index, const Term &term)
{
    const QString periods = QString::fromUtf8(row.periods);
    const QString id = QStringLiteral("%1%2").arg(term.year).arg(index, 4, 10, QLatin1Char('0'));
    return {
        {QStringLiteral("cd_id"), QStringLiteral("CD%1").arg(id)},
        {QStringLiteral("cdmc"), QString::fromUtf8(row.room)},
        {QStringLiteral("jc"), QString(periods + QStringLiteral("节"))},
        {QStringLiteral("jcor"), periods},
        {QStringLiteral("jcs"), periods},
        {QStringLiteral("jgh_id"), QStringLiteral("JG%1").arg(index + 100)},
        {QStringLiteral("jxb_id"), Campus::randomHex(16).toUpper()},
        {QStringLiteral("jxbmc"),
         QStringLiteral("(%1-%2)-%3-1")
             .arg(schoolYear(term.year), term.label(), QString::fromUtf8(row.code))},
        {QStringLiteral("kch"), QString::fromUtf8(row.code)},
        {QStringLiteral("kch_id"), QString::fromUtf8(row.code)},
        {QStringLiteral("kcmc"), QString::fromUtf8(row.name)},
        {QStringLiteral("kcxszc"), QStringLiteral("理论:48")},
        {QStringLiteral("khfsmc"), QStringLiteral("考试")},
        {QStringLiteral("xf"), QString::fromUtf8(row.credits)},
        {QStringLiteral("xm"), QString::fromUtf8(row.teacher)},
        {QStringLiteral("xqh1"), QStringLiteral("1")},
        {QStringLiteral("xqj"), QString::number(row.weekday)},
        {QStringLiteral("xqjmc"), QString::fromUtf8(weekdayNames[row.weekday - 1])},
        {QStringLiteral("xqmc"), QStringLiteral("本部校区")},
        {QStringLiteral("zcd"), QString::fromUtf8(row.weeks)},
        {QStringLiteral("zcmc"), QStringLiteral("讲师")},
        {QStringLiteral("zyfx"), QStringLiteral("无方向")},
        // Members the system leaks that look like credentials; a careful reader drops them.
        {QStringLiteral("kcb_token"), Campus::randomHex(16)},
        {QStringLiteral("jxbzc_cookie"),
         QStringLiteral("JSESSIONID=%1").arg(Campus::randomHex(16))},
        {QStringLiteral("queryModel"), queryModel()},
        {QStringLiteral("userModel"), userModel()},
    };
}

QString gradePoint(int score)
{
    return score < 60 ? QStringLiteral("0.00") : QString::number(1.0 + (score - 60) / 10.0, 'f', 2);
}

} // namespace

QString Term::label() const
{
    return code == u"3" ? QStringLiteral("1")
        : code == u"12" ? QStringLiteral("2")
                        : QStringLiteral("3");
}

int Term::weeks() const
{
    return code == u"16" ? 6 : 20;
}

QJsonObject timetableData(const Term &current, int year, const QString &code,
                          const Student &student)
{
    QJsonArray list;
    QJsonArray practice;
    const bool now = year == current.year && code == current.code;
    if (now) {
        int index = 0;
        for (const Course &row : courses)
            list.append(course(row, index++, current));
        practice.append(QJsonObject {
            {QStringLiteral("kcmc"), QStringLiteral("劳动教育")},
            {QStringLiteral("xm"), QStringLiteral("刘振华")},
            {QStringLiteral("qsjsz"), QStringLiteral("1-8周")},
            {QStringLiteral("sjkcgs"), QStringLiteral("劳动教育 刘振华 1-8周 / 无上课时间")},
            {QStringLiteral("rsdzjs"), 1}});
    }
    const Term asked {year, code, {}};
    return {
        {QStringLiteral("djdzList"), QJsonArray()},
        {QStringLiteral("jfckbkg"), true},
        {QStringLiteral("jxhjkcList"), QJsonArray()},
        {QStringLiteral("kbList"), list},
        {QStringLiteral("kblx"), 7},
        {QStringLiteral("qsxqj"), QStringLiteral("1")},
        {QStringLiteral("sfxsd"), QStringLiteral("1")},
        {QStringLiteral("sjkList"), practice},
        {QStringLiteral("xnxqsfkz"), QStringLiteral("false")},
        {QStringLiteral("xqbzxxszList"), QJsonArray()},
        {QStringLiteral("xsbjList"), QJsonArray()},
        {QStringLiteral("xsxx"),
         QJsonObject {{QStringLiteral("XH"), student.number},
                      {QStringLiteral("XH_ID"), student.number},
                      {QStringLiteral("XM"), student.name},
                      {QStringLiteral("XNM"), QString::number(year)},
                      {QStringLiteral("XNMC"), schoolYear(year)},
                      {QStringLiteral("XQM"), code},
                      {QStringLiteral("XQMMC"), asked.label()},
                      {QStringLiteral("KXKXXQ"), QStringLiteral("1")}}},
        {QStringLiteral("zckbsfxssj"), QStringLiteral("1")},
    };
}

QJsonObject gradesPage(int total, int pageSize, int page, const QString &year, const QString &code,
                       const Student &student)
{
    // Earlier terms first: eight courses a term, autumn and spring alternating back in time.
    const int courseCount = int(std::size(courses));
    QJsonArray all;
    for (int i = 0; i < total; ++i) {
        const int termIndex = i / 8;
        const int recordYear = 2023 + termIndex / 2;
        const QString recordCode = termIndex % 2 == 0 ? QStringLiteral("3") : QStringLiteral("12");
        if ((!year.isEmpty() && year != QString::number(recordYear))
            || (!code.isEmpty() && code != recordCode))
            continue;
        const Course &row = courses[i % courseCount];
        const int score = 52 + (i * 37) % 47;
        const Term term {recordYear, recordCode, {}};
        all.append(QJsonObject {
            {QStringLiteral("bfzcj"), QString::number(score)},
            {QStringLiteral("bh"), QStringLiteral("2023计科1班")},
            {QStringLiteral("bz"), score < 60 ? QStringLiteral("需补考") : QString()},
            {QStringLiteral("cj"), QString::number(score)},
            {QStringLiteral("cjsfzf"), QStringLiteral("否")},
            {QStringLiteral("jd"), gradePoint(score)},
            {QStringLiteral("jgmc"), QStringLiteral("计算机与信息学院")},
            {QStringLiteral("jxb_id"), QStringLiteral("JXB%1").arg(i, 6, 10, QLatin1Char('0'))},
            {QStringLiteral("kch"), QString::fromUtf8(row.code)},
            {QStringLiteral("kch_id"), QString::fromUtf8(row.code)},
            {QStringLiteral("kcmc"), QString::fromUtf8(row.name)},
            {QStringLiteral("kcxzmc"), QString::fromUtf8(row.kind)},
            {QStringLiteral("khfsmc"), QStringLiteral("考试")},
            {QStringLiteral("ksxz"), QStringLiteral("正常考试")},
            {QStringLiteral("queryModel"), queryModel()},
            {QStringLiteral("tjsj"), QStringLiteral("%1-01-20 10:23:45").arg(recordYear + 1)},
            {QStringLiteral("userModel"), userModel()},
            {QStringLiteral("xf"), QString::fromUtf8(row.credits)},
            {QStringLiteral("xh"), student.number},
            {QStringLiteral("xh_id"), student.number},
            {QStringLiteral("xm"), student.name},
            {QStringLiteral("xnm"), QString::number(recordYear)},
            {QStringLiteral("xnmmc"), schoolYear(recordYear)},
            {QStringLiteral("xqm"), recordCode},
            {QStringLiteral("xqmmc"), term.label()},
            {QStringLiteral("zymc"), QStringLiteral("计算机科学与技术")},
        });
    }
    const int count = int(all.size());
    const int pages = pageSize > 0 ? (count + pageSize - 1) / pageSize : 0;
    QJsonArray items;
    for (int i = (page - 1) * pageSize; i >= 0 && i < count && i < page * pageSize; ++i)
        items.append(all.at(i));
    QJsonObject answer = queryModel(pageSize, page, count);
    answer.insert(QStringLiteral("items"), items);
    answer.insert(QStringLiteral("showCount"), pageSize);
    answer.insert(QStringLiteral("totalPage"), pages);
    answer.insert(QStringLiteral("sortName"), QString());
    answer.insert(QStringLiteral("sortOrder"), QStringLiteral("asc"));
    return answer;
}

QString calendarFragment(const Term &term, bool inputs)
{
    const QDate today = QDate::currentDate();
    const QDate last = term.weekOneMonday.addDays(term.weeks() * 7 - 1);
    QString rows;
    for (int week = 1; week <= term.weeks(); ++week) {
        const QDate monday = term.weekOneMonday.addDays((week - 1) * 7);
        const bool current = today >= monday && today < monday.addDays(7);
        rows += QStringLiteral("<tr%1><td>第%2周</td>")
                    .arg(current ? QStringLiteral(" class=\"curr\"") : QString())
                    .arg(week);
        for (int day = 0; day < 7; ++day)
            rows += QStringLiteral("<td>%1</td>").arg(monday.addDays(day).toString(u"MM-dd"));
        rows += QStringLiteral("</tr>");
    }
    static const QStringList words {QStringLiteral("一"), QStringLiteral("二"),
                                    QStringLiteral("三")};
    const QString heading = inputs
        ? QStringLiteral("%1学年%2学期").arg(schoolYear(term.year), term.label())
        : QStringLiteral("%1学年第%2学期")
              .arg(schoolYear(term.year), words.at(term.label().toInt() - 1));
    const QString fields = inputs
        ? QStringLiteral("<input type=\"hidden\" id=\"xnm\" value=\"%1\">"
                         "<input type=\"hidden\" id=\"xqm\" value=\"%2\">")
              .arg(QString::number(term.year), term.code)
        : QString();
    return QStringLiteral("<div class=\"index_xl\"><div class=\"xl_title\">"
                          "<span id=\"xnxqmc\">%1</span>"
                          "<span class=\"xl_range\">(%2至%3)</span></div>%4"
                          "<table class=\"xl_table\"><tr><th>周次</th><th>一</th><th>二</th>"
                          "<th>三</th><th>四</th><th>五</th><th>六</th><th>日</th></tr>%5"
                          "</table></div>")
        .arg(heading, term.weekOneMonday.toString(Qt::ISODate), last.toString(Qt::ISODate), fields,
             rows);
}

} // namespace zhixiu::tqusim
