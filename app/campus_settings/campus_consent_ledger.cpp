/*
 * Turns the service's grant states and this device's upload log into rows for display. Enabled
 * timetable and grades come first, then the enabled campus services in the order of
 * campusServices(), then the uploads in the order given. One grant can thus appear both as an
 * active row and in several upload rows.
 */
#include "campus_consent_ledger.h"

#include "campus/school_sites.h"

#include <QDateTime>

namespace zhixiu {

namespace {

// Timetable and grades are named here, since they are looked up apart from the campus services. A
// key found nowhere is its own title, so an upload row is never left without one.
QString grantTitle(const QString &grant)
{
    if (grant == u"timetable")
        return QStringLiteral("课程表");
    if (grant == u"grades")
        return QStringLiteral("成绩与学分");
    const campus::CampusService *service = campus::campusService(grant);
    return service ? service->label : grant;
}

} // namespace

QString ledgerTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

std::vector<ConsentLedgerRow> consentLedger(const campus_api::TimetableState &timetable,
                                            const campus_api::GradesState &grades,
                                            const campus::ServiceStates &services,
                                            const std::vector<campus::CampusUpload> &uploads)
{
    std::vector<ConsentLedgerRow> rows;
    if (timetable.enabled) {
        QString line = (timetable.full ? QStringLiteral("完整课表") : QStringLiteral("基本课表"))
            + QStringLiteral(" · 授权 ") + campus::kTimetableConsent;
        // The number of terms decides the ending: none reads as not uploaded yet, two as "服务器保存 2
        // 个学期".
        line += timetable.terms.empty()
            ? QStringLiteral(" · 尚未上传")
            : QStringLiteral(" · 服务器保存 %1 个学期").arg(timetable.terms.size());
        rows.push_back(
            {QStringLiteral("timetable"), grantTitle(QStringLiteral("timetable")), line, true});
    }
    if (grades.enabled) {
        // Without a sync time the count is left out, whatever it holds.
        const QString line = grades.syncedAt
            ? QStringLiteral("服务器保存 %1 条成绩记录 · 最近上传 %2")
                  .arg(grades.count)
                  .arg(ledgerTime(*grades.syncedAt))
            : QStringLiteral("尚未上传");
        rows.push_back(
            {QStringLiteral("grades"), grantTitle(QStringLiteral("grades")), line, true});
    }
    for (const campus::CampusService &service : campus::campusServices()) {
        const campus_api::ServiceState state = services.value(service.key);
        if (!state.enabled)
            continue;
        rows.push_back(
            {service.key, service.label,
             QStringLiteral("登录会话保存在学校管理的服务器 · 授权 ") + campus::kServiceConsent,
             true});
    }
    for (const campus::CampusUpload &upload : uploads) {
        // Each optional part brings its own separator, so an empty summary leaves no stray " · "
        // between the time and the consent version.
        QString line = ledgerTime(upload.at);
        if (!upload.summary.isEmpty())
            line += QStringLiteral(" · ") + upload.summary;
        if (!upload.consentVersion.isEmpty())
            line += QStringLiteral(" · 授权 ") + upload.consentVersion;
        // An upload is a record of something past, so it is not active and offers nothing to
        // revoke.
        rows.push_back(
            {upload.grant, QStringLiteral("本设备上传：") + grantTitle(upload.grant), line, false});
    }
    return rows;
}

} // namespace zhixiu
