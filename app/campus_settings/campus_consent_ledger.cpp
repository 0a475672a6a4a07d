/*
 * Turns consent data into the rows of a ledger the user can read, and keeps the device's record of
 * its past uploads. CampusUploadLog stores its entries as one compact JSON array under a single
 * preferences key, so add() rereads and rewrites the whole list. consentLedger() fetches nothing:
 * it works on the service states and log entries it is given and puts the enabled grants before
 * the uploads.
 */
#include "campus_consent_ledger.h"

#include "campus/school_sites.h"
#include "platform/preferences.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zhixiu {

namespace {

// Shown for the grants in force, whatever version the service recorded. campus_settings.cpp sends
// the same strings as consent_version, so both places have to change together, or the ledger names
// a version the user was not asked about.
const QString timetableConsent = QStringLiteral("tqu-timetable-v1");
const QString serviceConsent = QStringLiteral("tqu-server-query-v1");

QString grantTitle(const QString &grant)
{
    if (grant == u"timetable")
        return QStringLiteral("课程表");
    if (grant == u"grades")
        return QStringLiteral("成绩与学分");
    // A key missing from the service table is shown as it is, so a log entry for it still gets a
    // title.
    const campus::CampusService *service = campus::campusService(grant);
    return service ? service->label : grant;
}

} // namespace

CampusUploadLog::CampusUploadLog(platform::Preferences &preferences, QString key)
    : m_preferences(preferences)
    , m_key(std::move(key))
{ }

std::vector<CampusUpload> CampusUploadLog::entries() const
{
    std::vector<CampusUpload> entries;
    const std::optional<QString> text = m_preferences.string(m_key);
    if (!text)
        return entries;
    // Text that is not a JSON array gives an empty array here, so damaged storage reads as an
    // empty log.
    const QJsonArray list = QJsonDocument::fromJson(text->toUtf8()).array();
    for (const QJsonValue &value : list) {
        const QJsonObject entry = value.toObject();
        const QString grant = entry.value(u"grant").toString();
        // A missing or non-numeric time becomes -1 and drops the entry; 0 would pass.
        const double at = entry.value(u"at").toDouble(-1);
        if (grant.isEmpty() || at < 0)
            continue;
        entries.push_back({grant, qint64(at), entry.value(u"consent_version").toString(),
                           entry.value(u"summary").toString()});
        if (int(entries.size()) == limit)
            break;
    }
    return entries;
}

bool CampusUploadLog::add(CampusUpload upload)
{
    // With 50 entries kept, the insert makes 51 and the resize drops the last one, the oldest.
    // Entries that entries() skipped are gone from storage after this write.
    std::vector<CampusUpload> kept = entries();
    kept.insert(kept.begin(), std::move(upload));
    if (int(kept.size()) > limit)
        kept.resize(limit);
    QJsonArray list;
    for (const CampusUpload &entry : kept)
        list.append(QJsonObject {{QStringLiteral("grant"), entry.grant},
                                 {QStringLiteral("at"), double(entry.at)},
                                 {QStringLiteral("consent_version"), entry.consentVersion},
                                 {QStringLiteral("summary"), entry.summary}});
    return m_preferences.setString(
        m_key, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

bool CampusUploadLog::clear()
{
    return m_preferences.remove(m_key);
}

QString ledgerTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

std::vector<ConsentLedgerRow> consentLedger(const campus_api::TimetableState &timetable,
                                            const campus_api::GradesState &grades,
                                            const nlohmann::ordered_json &services,
                                            const std::vector<CampusUpload> &uploads)
{
    std::vector<ConsentLedgerRow> rows;
    if (timetable.enabled) {
        QString line = (timetable.full ? QStringLiteral("完整课表") : QStringLiteral("基本课表"))
            + QStringLiteral(" · 授权 ") + timetableConsent;
        line += timetable.terms.empty()
            ? QStringLiteral(" · 尚未上传")
            : QStringLiteral(" · 服务器保存 %1 个学期").arg(timetable.terms.size());
        rows.push_back(
            {QStringLiteral("timetable"), grantTitle(QStringLiteral("timetable")), line, true});
    }
    if (grades.enabled) {
        const QString line = grades.syncedAt
            ? QStringLiteral("服务器保存 %1 条成绩记录 · 最近上传 %2")
                  .arg(grades.count)
                  .arg(ledgerTime(*grades.syncedAt))
            : QStringLiteral("尚未上传");
        rows.push_back(
            {QStringLiteral("grades"), grantTitle(QStringLiteral("grades")), line, true});
    }
    for (const campus::CampusService &service : campus::campusServices()) {
        const campus_api::ServiceState state = campus_api::readService(services, service.key);
        if (!state.enabled)
            continue;
        rows.push_back({service.key, service.label,
                        QStringLiteral("登录会话保存在学校管理的服务器 · 授权 ") + serviceConsent,
                        true});
    }
    // These rows are history, so they are inactive and stay listed after the grant is closed. An
    // upload logged without a consent version, as grades are, shows only its time and summary.
    for (const CampusUpload &upload : uploads) {
        QString line = ledgerTime(upload.at);
        if (!upload.summary.isEmpty())
            line += QStringLiteral(" · ") + upload.summary;
        if (!upload.consentVersion.isEmpty())
            line += QStringLiteral(" · 授权 ") + upload.consentVersion;
        rows.push_back(
            {upload.grant, QStringLiteral("本设备上传：") + grantTitle(upload.grant), line, false});
    }
    return rows;
}

} // namespace zhixiu
