#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace zhixiu::campus {

// One course as the school wrote it: name ("kcmc"), weekday ("xqj", 1 is Monday), periods
// ("jcs"), weeks ("zcd") and the start and end of the class ("08:00").
struct ClassCourse
{
    QString name;
    QString weekday;
    QString periods;
    QString weeks;
    QString start;
    QString end;

    bool operator==(const ClassCourse &) const = default;
};

// The device's own copy of the last timetable read: the basic fields of each course and the
// term's first Monday (invalid when the school did not say).
struct ClassTimetable
{
    QDate weekOneMonday;
    std::vector<ClassCourse> courses;

    bool operator==(const ClassTimetable &) const = default;
};

// A class on at some moment, from its start to its end in local time.
struct ClassSlot
{
    QString course;
    QDateTime start;
    QDateTime end;
};

// The copy of what the campus browser read ("kbList" and "week_one_monday"); members of
// another type read as empty.
ClassTimetable classTimetableFrom(const nlohmann::ordered_json &data,
                                  std::optional<QString> weekOneMonday);

// The copy as it is kept in the secure store, and back; a text that is not such a record reads
// as none.
QString classTimetableText(const ClassTimetable &timetable);
std::optional<ClassTimetable> readClassTimetable(const QString &text);

// Whether the school's week list ("1-16周", "1-15单", "2-16周(双)", "1-8,10-12") holds `week`;
// none for a list it cannot read.
std::optional<bool> weeksInclude(const QString &weeks, int week);

// The class on at `now` (local time) in the week counted from the term's first Monday. A course
// whose fields cannot be read never counts, and neither does anything before week one. Of
// overlapping classes the one that ends last.
std::optional<ClassSlot> currentClass(const ClassTimetable &timetable, const QDateTime &now);

} // namespace zhixiu::campus
