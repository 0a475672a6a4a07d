/*
 * Holds the switches that steer the simulated sites, as one JSON object per site, and checks
 * changes to them. defaults() builds the starting values and, by its keys and value types, also
 * defines which changes apply() accepts; choices() narrows some text switches to fixed lists.
 * apply() edits a copy and stores it only when every change has passed. The sites read single
 * switches through text(), number() and flag().
 */
#include "scenario.h"

#include <QDate>
#include <QHash>
#include <QStringList>

namespace zhixiu::tqusim {

namespace {

// The term that the date falls in, as the academic-affairs system names terms: autumn "3" from
// August, spring "12" from February, summer "16" in July; the school year is named after the
// year its autumn term starts in.
QJsonObject termOf(const QDate &today)
{
    const int month = today.month();
    int year = today.year();
    QString code;
    QDate firstDay;
    // January still belongs to the autumn term of the year before: a day in January 2025 gives
    // year 2024 and code "3". The search for Monday then starts at 1 September 2024, a Sunday, and
    // ends at 2 September.
    if (month >= 8 || month == 1) {
        year = month == 1 ? year - 1 : year;
        code = QStringLiteral("3");
        firstDay = QDate(year, 9, 1);
    } else if (month == 7) {
        // The school year began the autumn before, so the year goes back by one and the start date
        // adds it again: July 2025 gives year 2024 and, from Tuesday 1 July, Monday 7 July 2025.
        year -= 1;
        code = QStringLiteral("16");
        firstDay = QDate(year + 1, 7, 1);
    } else {
        year -= 1;
        // February to June. In 2025 the search starts at Thursday 20 February and ends at Monday
        // 24 February, so a date early in the month lies before week one.
        code = QStringLiteral("12");
        firstDay = QDate(year + 1, 2, 20);
    }
    // Week one starts on the first Monday of the term.
    while (firstDay.dayOfWeek() != Qt::Monday)
        firstDay = firstDay.addDays(1);
    // These keys become switches of "jw" in defaults(), and JwSite::term() reads them by the same
    // names.
    return {{QStringLiteral("termYear"), year},
            {QStringLiteral("termCode"), code},
            {QStringLiteral("weekOneMonday"), firstDay.toString(Qt::ISODate)}};
}

QJsonObject defaults()
{
    // The type of each value here is the type a change must have, so a new switch needs a default
    // of the right JSON type.
    QJsonObject jw {{QStringLiteral("verification"), false},
                    {QStringLiteral("sessionLost"), false},
                    {QStringLiteral("hang"), QStringLiteral("none")},
                    {QStringLiteral("hangDelayMs"), 60000},
                    {QStringLiteral("hangScope"), QStringLiteral("data")},
                    {QStringLiteral("malformed"), QStringLiteral("none")},
                    {QStringLiteral("calendar"), QStringLiteral("inputs")},
                    {QStringLiteral("gradeCount"), 23}};
    // Today's date is read when the defaults are built, so a running program keeps its term over a
    // month's end until reset() or a change sets another.
    const QJsonObject term = termOf(QDate::currentDate());
    for (auto it = term.begin(); it != term.end(); ++it)
        jw.insert(it.key(), it.value());
    // Codes made of digits are texts, so a change must send them in quotes; a bare number is
    // refused for its type.
    return {
        {QStringLiteral("cas"),
         QJsonObject {{QStringLiteral("captcha"), QStringLiteral("never")},
                      {QStringLiteral("captchaAnswer"), QStringLiteral("8K3D")},
                      {QStringLiteral("slider"), false},
                      {QStringLiteral("secondFactor"), false},
                      {QStringLiteral("secondFactorCode"), QStringLiteral("246810")},
                      {QStringLiteral("lateFormMs"), 0},
                      {QStringLiteral("errorText"), QStringLiteral("您提供的用户名或者密码有误")},
                      {QStringLiteral("freezeAfter"), 0},
                      {QStringLiteral("failureStatus"), 200}}},
        {QStringLiteral("jw"), jw},
        {QStringLiteral("msg"),
         QJsonObject {{QStringLiteral("token"), QStringLiteral("query")},
                      {QStringLiteral("stripToken"), false}}},
        {QStringLiteral("portal"), QJsonObject {{QStringLiteral("entry"), QStringLiteral("stay")}}},
    };
}

// Switches that take one of a few texts.
const QHash<QString, QStringList> &choices()
{
    // The keys are "site.switch", as apply() joins them. A switch that is not listed takes any
    // value of its type, so a new choice switch must be added here as well as in defaults().
    static const QHash<QString, QStringList> table {
        {QStringLiteral("cas.captcha"),
         {QStringLiteral("never"), QStringLiteral("after_failure"), QStringLiteral("always")}},
        {QStringLiteral("jw.hang"),
         {QStringLiteral("none"), QStringLiteral("never"), QStringLiteral("delay")}},
        {QStringLiteral("jw.hangScope"), {QStringLiteral("data"), QStringLiteral("all")}},
        {QStringLiteral("jw.malformed"),
         {QStringLiteral("none"), QStringLiteral("truncated"), QStringLiteral("shape"),
          QStringLiteral("html")}},
        {QStringLiteral("jw.calendar"), {QStringLiteral("inputs"), QStringLiteral("heading")}},
        {QStringLiteral("jw.termCode"),
         {QStringLiteral("3"), QStringLiteral("12"), QStringLiteral("16")}},
        {QStringLiteral("msg.token"),
         {QStringLiteral("query"), QStringLiteral("fragment"), QStringLiteral("none")}},
        {QStringLiteral("portal.entry"),
         {QStringLiteral("stay"), QStringLiteral("home"), QStringLiteral("offlist")}},
    };
    return table;
}

} // namespace

Scenario::Scenario()
    : m_values(defaults())
{ }

void Scenario::reset()
{
    m_values = defaults();
}

QString Scenario::apply(const QJsonObject &changes)
{
    // Changes go into a copy, so returning on an error halfway leaves the stored switches
    // untouched, even if earlier changes in the same call were fine.
    QJsonObject values = m_values;
    for (auto site = changes.begin(); site != changes.end(); ++site) {
        // A known site whose value is not an object is refused with the same text as an unknown
        // one.
        if (!values.contains(site.key()) || !site.value().isObject())
            return QStringLiteral("unknown site '%1'").arg(site.key());
        // toObject() gives a separate copy, which is why the edited switches are put back under
        // the site after the loop.
        QJsonObject switches = values.value(site.key()).toObject();
        const QJsonObject asked = site.value().toObject();
        for (auto it = asked.begin(); it != asked.end(); ++it) {
            const QString name = site.key() + QLatin1Char('.') + it.key();
            const QJsonValue current = switches.value(it.key());
            // A missing key reads as undefined, which sets it apart from a switch whose value is
            // false, 0 or empty.
            if (current.isUndefined())
                return QStringLiteral("unknown switch '%1'").arg(name);
            // The example in the message is the switch's present value, which may differ from its
            // default.
            if (current.type() != it.value().type())
                return QStringLiteral("'%1' takes a value like %2")
                    .arg(name, current.toVariant().toString());
            // Zero is allowed; this covers delays, counts and years alike.
            if (current.isDouble() && it.value().toDouble() < 0)
                return QStringLiteral("'%1' cannot be negative").arg(name);
            // An empty list means that the switch has no fixed choices.
            const QStringList allowed = choices().value(name);
            if (!allowed.isEmpty() && !allowed.contains(it.value().toString()))
                return QStringLiteral("'%1' is one of %2").arg(name, allowed.join(u", "));
            switches.insert(it.key(), it.value());
        }
        values.insert(site.key(), switches);
    }
    m_values = values;
    return {};
}

// An unknown site or switch gives an undefined value instead of an error, so a misspelt name in a
// caller reads as an empty text, 0 or false.
QJsonValue Scenario::value(const char *site, const char *key) const
{
    return m_values.value(QLatin1String(site)).toObject().value(QLatin1String(key));
}

QString Scenario::text(const char *site, const char *key) const
{
    return value(site, key).toString();
}

int Scenario::number(const char *site, const char *key) const
{
    return value(site, key).toInt();
}

bool Scenario::flag(const char *site, const char *key) const
{
    return value(site, key).toBool();
}

} // namespace zhixiu::tqusim
