#pragma once

#include <QJsonObject>
#include <QString>

namespace zhixiu::tqusim {

// The switches tests flip from the control port, per site: {"cas": {"captcha": "always"}, ...}.
// The defaults below are also the schema: a change must name a known switch with a value of the
// default's type (and, for choices, one of the listed values).
class Scenario
{
public:
    Scenario();

    void reset();
    QJsonObject toJson() const { return m_values; }
    // Applies the named switches and keeps the others; an error text (nothing changed) on a
    // switch that does not exist or a value it cannot take, else empty.
    QString apply(const QJsonObject &changes);

    QString text(const char *site, const char *key) const;
    int number(const char *site, const char *key) const;
    bool flag(const char *site, const char *key) const;

private:
    QJsonValue value(const char *site, const char *key) const;

    QJsonObject m_values;
};

} // namespace zhixiu::tqusim
