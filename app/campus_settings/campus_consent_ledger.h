#pragma once

#include "campus/campus_account.h"
#include "campus/campus_upload_log.h"
#include "service/campus_api.h"

#include <QString>

#include <optional>
#include <vector>

namespace zhixiu {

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
                                            const campus::ServiceStates &services,
                                            const std::vector<campus::CampusUpload> &uploads);

// "年-月-日 时:分" in local time.
QString ledgerTime(qint64 seconds);

} // namespace zhixiu
