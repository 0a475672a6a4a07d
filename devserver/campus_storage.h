#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace zhixiu::devserver {

class Database;

// One campus grant of an account: the timetable ("timetable"), the grades ("grades") or one
// campus service (its key). Every change bumps "version", so that a device acting on an old read
// is refused.
struct CampusGrant
{
    qint64 version = 0;
    bool enabled = false;
    // Timetable only: every course member allowed, not just the basic ones.
    bool full = false;
    std::optional<QString> sourceId;
    QString consentVersion;
    // Services only: "connected" or the trouble the service has with the university.
    std::optional<QString> state;
    bool allowUnreadDetail = false;
    // Services only: the business cookies handed over, a secret that is never logged.
    QString cookies;
    // Seconds since the epoch of the grades' last upload.
    std::optional<double> syncedAt;
};

// The campus grants of each account. The uploaded terms and grade records themselves live with
// the administration records ("term", "grade"), where the administrators' campus view reads them.
class CampusStorage
{
public:
    static const QStringList serviceKeys;

    explicit CampusStorage(Database &db);

    // Version 0 and nothing allowed for a grant never given.
    CampusGrant grant(qint64 accountId, const QString &kind);
    void saveGrant(qint64 accountId, const QString &kind, const CampusGrant &grant);
    // Whether the account has handed over a campus service: its campus binding.
    bool anyServiceEnabled(qint64 accountId);

private:
    Database &m_db;
};

} // namespace zhixiu::devserver
