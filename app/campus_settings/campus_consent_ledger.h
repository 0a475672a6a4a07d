#pragma once

#include "service/campus_api.h"

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

namespace zhixiu {

namespace platform {
class Preferences;
}

// What this device itself sent to the service under a consent: kept beside the service's own
// states, so the user can see when and under which consent version something left the device.
struct CampusUpload
{
    // "timetable", "grades" or a campus service key.
    QString grant;
    qint64 at = 0;
    QString consentVersion;
    QString summary;
};

// The device's log of its campus uploads and hand-overs, newest first, per account.
class CampusUploadLog
{
public:
    static constexpr int limit = 50;

    CampusUploadLog(platform::Preferences &preferences, QString key);

    // Unreadable or malformed entries are skipped.
    std::vector<CampusUpload> entries() const;
    // False when the preferences could not keep it; the upload itself stands either way.
    bool add(CampusUpload upload);
    bool clear();

private:
    platform::Preferences &m_preferences;
    QString m_key;
};

// One grant as the ledger shows it.
struct ConsentLedgerRow
{
    QString grant;
    QString title;
    QString line;
    // Still in force on the service: the row offers to revoke it.
    bool active = false;
};

// The grants in force, from the service's states, then the device's own uploads.
std::vector<ConsentLedgerRow> consentLedger(const campus_api::TimetableState &timetable,
                                            const campus_api::GradesState &grades,
                                            const nlohmann::ordered_json &services,
                                            const std::vector<CampusUpload> &uploads);

// "年-月-日 时:分" in local time.
QString ledgerTime(qint64 seconds);

} // namespace zhixiu
