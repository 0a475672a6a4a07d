#pragma once

#include <QDate>
#include <QJsonObject>
#include <QString>

namespace zhixiu::tqusim {

// The academic-affairs system's current term: the school year by the year its autumn starts,
// the term code ("3" autumn, "12" spring, "16" summer) and the Monday of week one.
struct Term
{
    int year;
    QString code;
    QDate weekOneMonday;

    // "1", "2" or "3", as the system labels its terms.
    QString label() const;
    int weeks() const;
};

struct Student
{
    QString number;
    QString name;
};

// The student's own timetable for a term, as the system answers it: "kbList", "sjkList",
// "xsxx" and the rest. Only the current term has courses; other terms have none.
QJsonObject timetableData(const Term &current, int year, const QString &code,
                          const Student &student);

// One page of all published grades (page numbers from 1), optionally of one year and term.
QJsonObject gradesPage(int total, int pageSize, int page, const QString &year, const QString &code,
                       const Student &student);

// The calendar area of the start page: the current term, its dates and week one's Monday;
// with `inputs` the term is in hidden inputs too, else only in words in the heading.
QString calendarFragment(const Term &term, bool inputs);

} // namespace zhixiu::tqusim
