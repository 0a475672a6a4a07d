/*
 * Answers an account's requests to grant, revoke and use campus data sharing, and stores the terms
 * and grade records that devices upload. A handler reads and checks the body first, then loads the
 * grant inside a database transaction, compares its version with the one the device sent, writes
 * the change with the version raised by one, and replies with freshly read state. Uploads
 * additionally require that the grant is enabled and belongs to the sending device. Grants live in
 * CampusStorage and records in AdminStorage, so a handler that touches both does so within one
 * transaction. Service changes end by telling Conversation when the account gains its first or
 * loses its last enabled service.
 */
#include "campus_api.h"

#include "admin_storage.h"
#include "api_server.h"
#include "campus_storage.h"
#include "campus_uploads.h"
#include "conversation.h"
#include "database.h"

#include <QDateTime>

namespace zhixiu::devserver {

namespace {

// The kinds select a row in the grant table, the records a type of administration record. The two
// sets of names are independent, so switchDataGrant has to be given a matching pair.
const QString timetableKind = QStringLiteral("timetable");
const QString gradesKind = QStringLiteral("grades");
const QString termRecord = QStringLiteral("term");
const QString gradeRecord = QStringLiteral("grade");
// Compared exactly with the body's "consent_version". Changing one of these makes clients that
// still send the former text get a 400.
const QString timetableConsent = QStringLiteral("tqu-timetable-v1");
const QString serviceConsent = QStringLiteral("tqu-server-query-v1");

// Keeps the member in the answer as JSON null when there is no value, so clients can rely on its
// presence.
Json nullableText(const std::optional<QString> &text)
{
    return text ? jsonText(*text) : Json(nullptr);
}

// Strict on type: a missing member, null, 1 or "true" are each refused with 400 and never
// converted. Use it where a silent default would switch a grant.
bool boolMember(const Json &body, const char *key)
{
    const auto found = body.find(key);
    if (found == body.end() || !found->is_boolean())
        throw ApiError(400, QStringLiteral("字段 %1 缺失或类型不正确").arg(QLatin1String(key)));
    return found->get<bool>();
}

QString sourceIdMember(const Json &body)
{
    const QString sourceId = textMember(body, "source_id");
    if (sourceId.isEmpty())
        throw ApiError(400, QStringLiteral("字段 source_id 不能为空"));
    return sourceId;
}

// Returns the expected text rather than the body's, so what gets stored is the constant the body
// was found equal to.
QString consentMember(const Json &body, const QString &expected)
{
    if (textOrEmpty(body, "consent_version") != expected)
        throw ApiError(400, QStringLiteral("不支持的授权说明版本，请更新应用后重试"));
    return expected;
}

// 409 when the device acted on a state that has changed since it read it.
void expectVersion(const Json &body, const CampusGrant &grant)
{
    if (integerMember(body, "version") != grant.version)
        throw ApiError(409, QStringLiteral("授权已在其他地方变更，请刷新后重试"));
}

// 403 unless the data kind is enabled and fed by this device.
void expectSource(const CampusGrant &grant, const QString &sourceId, const QString &notEnabled)
{
    // Tested before the source because a data grant that is off has no source. The device then
    // hears that access is off, not that another device is syncing.
    if (!grant.enabled)
        throw ApiError(403, notEnabled);
    // An empty optional compares unequal to any string, so a grant without a source refuses each
    // device.
    if (grant.sourceId != sourceId)
        throw ApiError(403, QStringLiteral("当前由另一设备同步，请在那台设备上同步或重新授权"));
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The same year and semester give the same id, which is how a repeated upload finds the term it
// replaces: 2024 and 1 become "term-2024-1".
QString termId(qint64 year, qint64 semester)
{
    return QStringLiteral("term-%1-%2").arg(year).arg(semester);
}

// The service grants share their table with the "timetable" and "grades" kinds. Without this check
// a path key of "grades" would let the service routes overwrite the grades grant.
QString serviceKeyOf(ApiRequest &request)
{
    const QString key = request.pathParameter(QStringLiteral("key"));
    if (!CampusStorage::serviceKeys.contains(key))
        throw ApiError(404, QStringLiteral("未知校园功能"));
    return key;
}

} // namespace

CampusApi::CampusApi(const Parts &parts)
    : m_parts(parts)
{ }

// The routes keep a plain pointer to this object, so it must outlive the server's use of them.
void CampusApi::registerRoutes(ApiServer &server)
{
    using Method = ApiServer::Method;
    const auto post
        = [&](const char *path, Reply (CampusApi::*handler)(ApiRequest &), BodyRule body = {}) {
              // The inner lambda copies this and handler because the server calls it after
              // registerRoutes has returned, when the locals of this function are gone.
              server.route(
                  Method::Post, QLatin1String(path), Access::Bearer,
                  [this, handler](ApiRequest &request) { return (this->*handler)(request); }, body);
          };
    // Takes the state builders directly. They need nothing but the account id, so the POST
    // handlers can end with the same functions and give the same answer as a GET.
    const auto get = [&](const char *path, Json (CampusApi::*state)(qint64)) {
        server.route(Method::Get, QLatin1String(path), Access::Bearer,
                     [this, state](ApiRequest &request) -> Reply {
                         return (this->*state)(request.account().id);
                     });
    };
    // Raises the body limit to 8 * 1024 * 1024 = 8388608 bytes for the two upload routes; the
    // others pass the default rule.
    BodyRule upload;
    upload.maxBytes = maxCampusUploadBytes;

    get("/api/campus/tqu/timetable", &CampusApi::timetable);
    get("/api/campus/tqu/grades", &CampusApi::grades);
    get("/api/campus/tqu/services", &CampusApi::services);
    post("/api/campus/tqu/permissions", &CampusApi::saveTimetablePermissions);
    post("/api/campus/tqu/grades/permissions", &CampusApi::saveGradesPermissions);
    post("/api/campus/tqu/timetable", &CampusApi::uploadTimetable, upload);
    post("/api/campus/tqu/grades", &CampusApi::uploadGrades, upload);
    post("/api/campus/tqu/services/{key}/permissions", &CampusApi::saveServicePermissions);
    post("/api/campus/tqu/services/{key}/connect", &CampusApi::connectService);
}

void CampusApi::registerTestRoutes(ApiServer &server)
{
    server.route(ApiServer::Method::Post, QStringLiteral("/api/test/campus/service"),
                 Access::Bearer, [this](ApiRequest &request) { return setServiceState(request); });
    server.route(ApiServer::Method::Get, QStringLiteral("/api/test/campus"), Access::Bearer,
                 [this](ApiRequest &request) { return stored(request); });
}

Json CampusApi::timetable(qint64 accountId)
{
    const CampusGrant grant = m_parts.campus.grant(accountId, timetableKind);
    Json terms = Json::array();
    // Copies the descriptive members and leaves out "data", so the state stays small however long
    // the stored course lists are. A member the record lacks becomes null.
    for (const Json &term : m_parts.admin.allRecords(accountId, termRecord))
        terms.push_back({{"year", term.value("year", Json())},
                         {"semester", term.value("semester", Json())},
                         {"synced_at", term.value("synced_at", Json())},
                         {"week_one_monday", term.value("week_one_monday", Json())}});
    return Json {{"version", grant.version},
                 {"enabled", grant.enabled},
                 {"full", grant.full},
                 {"source_id", nullableText(grant.sourceId)},
                 {"terms", std::move(terms)}};
}

Json CampusApi::grades(qint64 accountId)
{
    const CampusGrant grant = m_parts.campus.grant(accountId, gradesKind);
    Json state {{"version", grant.version},
                {"enabled", grant.enabled},
                {"source_id", nullableText(grant.sourceId)},
                {"count", m_parts.admin.allRecords(accountId, gradeRecord).size()}};
    // The member is absent, not null, until grades have been uploaded, and again after the grant
    // is switched off. The stored double is cut to whole seconds.
    if (grant.syncedAt)
        state["synced_at"] = qint64(*grant.syncedAt);
    return state;
}

Json CampusApi::service(qint64 accountId, const QString &key)
{
    const CampusGrant grant = m_parts.campus.grant(accountId, key);
    // Cookies and the consent version are left out of this answer; the test route's stored() is
    // where they can be read.
    return Json {{"version", grant.version},
                 {"enabled", grant.enabled},
                 {"state", nullableText(grant.state)},
                 {"source_id", nullableText(grant.sourceId)},
                 {"allow_unread_detail", grant.allowUnreadDetail}};
}

Json CampusApi::services(qint64 accountId)
{
    Json all = Json::object();
    for (const QString &key : CampusStorage::serviceKeys)
        all[key.toStdString()] = service(accountId, key);
    return all;
}

Reply CampusApi::saveTimetablePermissions(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    const Json body = request.jsonObject();
    const bool full = optionalBoolMember(body, "full", false);
    // Required when switching off too, as the check does not look at "enabled".
    const QString consent = consentMember(body, timetableConsent);
    switchDataGrant(accountId, timetableKind, termRecord, body, [&](CampusGrant &grant) {
        // Runs after switchDataGrant has set the new enabled value, so a body with "enabled" false
        // and "full" true still ends with full false.
        grant.full = grant.enabled && full;
        grant.consentVersion = consent;
    });
    return timetable(accountId);
}

Reply CampusApi::saveGradesPermissions(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    // The grades body is not asked for a consent version, and no member is special to this kind,
    // hence the empty adjust.
    switchDataGrant(accountId, gradesKind, gradeRecord, request.jsonObject(), [](CampusGrant &) {});
    return grades(accountId);
}

// Validates the members first, then does the version check, record deletion and grant update in
// one transaction, so that they work on the same stored state. If two devices both read version 4,
// the first switch saves 5 and the second, still sending 4, gets a 409.
void CampusApi::switchDataGrant(qint64 accountId, const QString &kind, const QString &records,
                                const Json &body, const std::function<void(CampusGrant &)> &adjust)
{
    const bool enabled = boolMember(body, "enabled");
    // The source is demanded when switching on. When switching off it is ignored and the stored
    // source becomes empty.
    const std::optional<QString> sourceId
        = enabled ? std::optional<QString>(sourceIdMember(body)) : std::nullopt;
    m_parts.db.transaction([&] {
        CampusGrant grant = m_parts.campus.grant(accountId, kind);
        expectVersion(body, grant);
        // Switching off removes the uploaded records of this kind and the sync time with them.
        // Switching on, or moving an enabled grant to another device, leaves the existing records
        // in place.
        if (!enabled) {
            m_parts.admin.deleteRecords(accountId, records);
            grant.syncedAt.reset();
        }
        grant.version += 1;
        grant.enabled = enabled;
        grant.sourceId = sourceId;
        // Must follow the assignment of enabled, which the timetable's callback reads.
        adjust(grant);
        m_parts.campus.saveGrant(accountId, kind, grant);
        // Has to come after saveGrant, because it reads both grants back from storage to build the
        // summary.
        saveGrantRecord(accountId);
    });
}

Reply CampusApi::uploadTimetable(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    const Json body = request.jsonObject();
    const QString sourceId = sourceIdMember(body);
    // Iterators into body, dereferenced again inside the transaction, so body must stay alive and
    // unmodified until then.
    const auto year = body.find("year");
    const auto semester = body.find("semester");
    // The order matters: presence, then type, then value, since get may not run on a missing or
    // non-numeric member. Both bounds are allowed, and 2024.0 is refused because JSON parses it as
    // a float.
    if (year == body.end() || !year->is_number_integer() || year->get<qint64>() < 2000
        || year->get<qint64>() > 2100)
        throw ApiError(400, QStringLiteral("学年必须是 2000 到 2100 之间的整数"));
    if (semester == body.end() || !semester->is_number_integer() || semester->get<qint64>() < 1
        || semester->get<qint64>() > 3)
        throw ApiError(400, QStringLiteral("学期必须是 1 到 3 之间的整数"));
    const std::optional<QString> weekOne = weekOneMonday(body);
    const Json &kbList = arrayMember(body, "kbList");
    const Json &sjkList = arrayMember(body, "sjkList");

    m_parts.db.transaction([&] {
        CampusGrant grant = m_parts.campus.grant(accountId, timetableKind);
        // Comes before the version check, so a device that is no longer the source gets the 403
        // that explains why instead of a 409 telling it to refresh.
        expectSource(grant, sourceId, QStringLiteral("课表访问未开启，请先在设置中授权"));
        expectVersion(body, grant);
        // Done inside the transaction because the permitted members depend on the grant's full
        // flag as it is now. Both lists are checked before the old term is deleted.
        checkCourses(kbList, grant.full);
        checkCourses(sjkList, grant.full);
        const QString id = termId(year->get<qint64>(), semester->get<qint64>());
        // Replaces this one term: uploading 2024/1 again drops "term-2024-1" and inserts it anew,
        // while the account's other terms are kept.
        m_parts.admin.deleteRecords(accountId, termRecord, id);
        m_parts.admin.insertRecords(
            accountId, termRecord,
            Json::array({Json {{"id", jsonText(id)},
                               {"year", *year},
                               {"semester", *semester},
                               {"synced_at", nowSeconds()},
                               {"week_one_monday", nullableText(weekOne)},
                               {"data", {{"kbList", kbList}, {"sjkList", sjkList}}}}}));
        // An upload also raises the version, so the device must send the version from this answer
        // with its next request. The grant summary needs no refresh, as enabled and full do not
        // change here.
        grant.version += 1;
        m_parts.campus.saveGrant(accountId, timetableKind, grant);
    });
    return timetable(accountId);
}

Reply CampusApi::uploadGrades(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    const Json body = request.jsonObject();
    const QString sourceId = sourceIdMember(body);
    const Json &records = arrayMember(body, "records");
    m_parts.db.transaction([&] {
        CampusGrant grant = m_parts.campus.grant(accountId, gradesKind);
        expectSource(grant, sourceId, QStringLiteral("成绩访问未开启，请先在设置中授权"));
        expectVersion(body, grant);
        checkGradeRecords(records);
        // Unlike the timetable, an upload replaces the account's whole set of grade records. An
        // empty "records" list is accepted and leaves a count of 0 with a new sync time.
        m_parts.admin.deleteRecords(accountId, gradeRecord);
        m_parts.admin.insertRecords(accountId, gradeRecord, records);
        grant.version += 1;
        grant.syncedAt = double(nowSeconds());
        m_parts.campus.saveGrant(accountId, gradesKind, grant);
    });
    return grades(accountId);
}

Reply CampusApi::saveServicePermissions(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    const QString key = serviceKeyOf(request);
    const Json body = request.jsonObject();
    // This route can only switch a service off. Switching on needs the source, consent and cookies
    // that connectService collects.
    if (boolMember(body, "enabled"))
        throw ApiError(400, QStringLiteral("开启校园功能需要重新连接"));
    // Must be read before the grant is saved, since serviceChanged compares it with the state
    // afterwards.
    const bool wasBound = m_parts.campus.anyServiceEnabled(accountId);
    m_parts.db.transaction([&] {
        CampusGrant grant = m_parts.campus.grant(accountId, key);
        expectVersion(body, grant);
        // Starting from a default grant drops the cookies, source, state, consent and detail
        // permission in one go. The version alone is carried on, for example from 6 to 7;
        // restarting at 0 could let a device with an old read match again.
        CampusGrant cleared;
        cleared.version = grant.version + 1;
        m_parts.campus.saveGrant(accountId, key, cleared);
    });
    serviceChanged(accountId, wasBound);
    return service(accountId, key);
}

Reply CampusApi::connectService(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    const QString key = serviceKeyOf(request);
    const Json body = request.jsonObject();
    const QString sourceId = sourceIdMember(body);
    const QString consent = consentMember(body, serviceConsent);
    const QString cookies = optionalTextMember(body, "cookies").value_or(QString());
    // Refuses foreign cookies before anything is stored. Missing cookies count as an empty string,
    // which passes.
    checkServiceCookies(key, cookies);
    const bool allowUnreadDetail = optionalBoolMember(body, "allow_unread_detail", false);
    const bool wasBound = m_parts.campus.anyServiceEnabled(accountId);
    m_parts.db.transaction([&] {
        CampusGrant grant = m_parts.campus.grant(accountId, key);
        expectVersion(body, grant);
        grant.version += 1;
        grant.enabled = true;
        grant.state = QStringLiteral("connected");
        // There is no source check here: connecting makes the sending device the source, even if
        // another one held the service before, provided its version is current.
        grant.sourceId = sourceId;
        grant.consentVersion = consent;
        grant.allowUnreadDetail = allowUnreadDetail;
        grant.cookies = cookies;
        m_parts.campus.saveGrant(accountId, key, grant);
    });
    serviceChanged(accountId, wasBound);
    return service(accountId, key);
}

Reply CampusApi::setServiceState(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    const Json body = request.jsonObject();
    const QString key = textMember(body, "key");
    if (!CampusStorage::serviceKeys.contains(key))
        throw ApiError(404, QStringLiteral("未知校园功能"));
    // Leaves version and enabled as they are, so a version the device has already read stays valid
    // and the account's binding does not change.
    CampusGrant grant = m_parts.campus.grant(accountId, key);
    grant.state = textMember(body, "state");
    // A body without "source_id" keeps the stored source.
    if (body.contains("source_id"))
        grant.sourceId = optionalTextMember(body, "source_id");
    m_parts.campus.saveGrant(accountId, key, grant);
    return service(accountId, key);
}

Reply CampusApi::stored(ApiRequest &request)
{
    const qint64 accountId = request.account().id;
    // Shows an empty consent version as null, so tests can tell that none was stored.
    const auto consent = [](const CampusGrant &grant) {
        return grant.consentVersion.isEmpty() ? Json(nullptr) : jsonText(grant.consentVersion);
    };
    const CampusGrant timetableGrant = m_parts.campus.grant(accountId, timetableKind);
    Json terms = Json::array();
    for (const Json &term : m_parts.admin.allRecords(accountId, termRecord)) {
        // Falls back to an empty object because the value() calls below need an object to look
        // members up in.
        const Json data = term.value("data", Json::object());
        terms.push_back({{"year", term.value("year", Json())},
                         {"semester", term.value("semester", Json())},
                         {"synced_at", term.value("synced_at", Json())},
                         {"week_one_monday", term.value("week_one_monday", Json())},
                         {"kbList", data.value("kbList", Json())},
                         {"sjkList", data.value("sjkList", Json())}});
    }
    Json records = Json::array();
    for (Json record : m_parts.admin.allRecords(accountId, gradeRecord)) {
        // The id is the administration record's own, not part of the upload.
        record.erase("id");
        records.push_back(std::move(record));
    }
    Json services = Json::object();
    for (const QString &key : CampusStorage::serviceKeys) {
        const CampusGrant grant = m_parts.campus.grant(accountId, key);
        services[key.toStdString()]
            = {{"cookies", grant.cookies.isEmpty() ? Json(nullptr) : jsonText(grant.cookies)},
               {"allow_unread_detail", grant.allowUnreadDetail},
               {"consent_version", consent(grant)},
               {"state", nullableText(grant.state)},
               {"source_id", nullableText(grant.sourceId)}};
    }
    return Json {{"timetable",
                  {{"full", timetableGrant.full},
                   {"consent_version", consent(timetableGrant)},
                   {"terms", std::move(terms)}}},
                 {"grades", {{"records", std::move(records)}}},
                 {"services", std::move(services)}};
}

// Rebuilds the one "grant" record from both stored grants, whichever of them changed. Call it
// after saving, within the same transaction.
void CampusApi::saveGrantRecord(qint64 accountId)
{
    const CampusGrant timetableGrant = m_parts.campus.grant(accountId, timetableKind);
    const CampusGrant gradesGrant = m_parts.campus.grant(accountId, gradesKind);
    m_parts.admin.deleteRecords(accountId, QStringLiteral("grant"));
    m_parts.admin.insertRecords(
        accountId, QStringLiteral("grant"),
        Json::array({Json {
            {"timetable", {{"enabled", timetableGrant.enabled}, {"full", timetableGrant.full}}},
            {"grades", {{"enabled", gradesGrant.enabled}}}}}));
}

// Reports transitions only. Connecting a second service goes from true to true and stays silent;
// switching off the last one goes from true to false and calls quotaPolicyChanged. Call it after
// the transaction, with the value read before it.
void CampusApi::serviceChanged(qint64 accountId, bool wasBound)
{
    if (m_parts.campus.anyServiceEnabled(accountId) != wasBound)
        m_parts.conversation.quotaPolicyChanged(accountId);
}

} // namespace zhixiu::devserver
