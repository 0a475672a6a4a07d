#include "campus/campus_account.h"

#include "campus/log.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_filters.h"
#include "campus/tqu_session.h"
#include "platform/device_notifications.h"
#include "platform/preferences.h"
#include "service/account.h"
#include "service/chat_client.h"
#include "service/errors.h"
#include "service/json_fields.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>

namespace zhixiu::campus {

using json = nlohmann::ordered_json;

struct CampusAccount::State
{
    QPointer<CampusAccount> owner;
    QPointer<ChatClient> client;
    platform::Platform platform;
    std::optional<QString> username;
    CampusAccountOptions options;
    std::shared_ptr<TquSession> session;
    campus_api::TimetableState timetable;
    campus_api::GradesState grades;
    ServiceStates services;
    bool loading = true;
    bool busy = false;
    std::optional<QString> error;
    bool settling = false;
    bool repairing = false;
    std::optional<QString> dismissed;
    QHash<QString, QDateTime> suppressed;
    bool classTimetableHere = false;

    void changed()
    {
        if (owner)
            Q_EMIT owner->changed();
    }

    QDateTime now() const
    {
        return options.clock ? options.clock() : QDateTime::currentDateTimeUtc();
    }
};

namespace {

using State = CampusAccount::State;
using StatePtr = std::shared_ptr<State>;

const QString kLoadFailed = QStringLiteral("校园设置暂时没加载出来，请检查网络后再试一次");
const QString kLocalRecordUnreadable
    = QStringLiteral("本机的学校登录记录读不出来，可以退出棠大登录后重新登录");
const QString kRevocationPending
    = QStringLiteral("已退出本机学校登录；服务器上的校园数据会在联网后删除");

// A failure whose text is meant for the user as it is.
class CampusFailure : public std::runtime_error
{
public:
    explicit CampusFailure(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
};

// The session ended while an operation waited; the operation ends without a word.
struct AccountGone
{
};

ChatClient &clientOf(const State &s)
{
    if (!s.client)
        throw AccountGone();
    return *s.client;
}

json nullable(const std::optional<QString> &text)
{
    return text ? json(text->toStdString()) : json(nullptr);
}

QString userText(const std::exception &error)
{
    if (dynamic_cast<const TquRecordError *>(&error))
        return kLocalRecordUnreadable;
    return failureText(error);
}

// The device's own log of what it sent; none without a campus session.
std::optional<CampusUploadLog> uploadLog(const State &s)
{
    if (!s.session || !s.platform.preferences)
        return std::nullopt;
    return CampusUploadLog(*s.platform.preferences,
                           s.session->storageKey() + QStringLiteral(".uploads"));
}

// A failed write of the log never undoes the upload it records.
void logUpload(const State &s, QString grant, QString consentVersion, QString summary)
{
    if (std::optional<CampusUploadLog> log = uploadLog(s))
        log->add({std::move(grant), QDateTime::currentSecsSinceEpoch(), std::move(consentVersion),
                  std::move(summary)});
}

// The campus services this device handed a session over for, each with the source id of the
// login it used: the background repair trusts nothing else.
QString grantsKey(const State &s)
{
    return s.session->storageKey() + QStringLiteral(".granted");
}

QJsonObject grantsHere(const State &s)
{
    if (!s.session || !s.platform.preferences)
        return {};
    const std::optional<QString> text = s.platform.preferences->string(grantsKey(s));
    return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject();
}

void writeGrants(const State &s, const QJsonObject &grants)
{
    if (!s.session || !s.platform.preferences)
        return;
    if (grants.isEmpty())
        s.platform.preferences->remove(grantsKey(s));
    else
        s.platform.preferences->setString(
            grantsKey(s), QString::fromUtf8(QJsonDocument(grants).toJson(QJsonDocument::Compact)));
}

bool granted(const State &s, const QString &key)
{
    const std::optional<QString> source = s.session ? s.session->sourceId() : std::nullopt;
    const QJsonObject grants = grantsHere(s);
    return source && grants.contains(key) && grants.value(key).toString() == *source;
}

void recordGrant(const State &s, const QString &key, const QString &sourceId)
{
    QJsonObject grants = grantsHere(s);
    grants.insert(key, sourceId);
    writeGrants(s, grants);
}

void dropGrant(const State &s, const QString &key)
{
    QJsonObject grants = grantsHere(s);
    grants.remove(key);
    writeGrants(s, grants);
}

campus_api::ServiceState answeredService(const QString &key, const json &answer)
{
    return campus_api::readService(json {{key.toStdString(), answer}}, key);
}

// The device's copy of the timetable is written and deleted on the campus records' chain, so
// that a copy written before a forget never outlives it.
QCoro::Task<void> writeClassTimetable(StatePtr s, std::optional<ClassTimetable> timetable)
{
    if (!s->session || !s->platform.secureStore)
        co_return;
    std::optional<QString> text;
    if (timetable)
        text = classTimetableText(*timetable);
    QCoro::Task<void> changing
        = TquSession::change([store = s->platform.secureStore,
                              key = CampusAccount::classTimetableKey(s->session->storageKey()),
                              text]() -> QCoro::Task<void> {
              return [](std::shared_ptr<platform::SecureStore> store, QString key,
                        std::optional<QString> text) -> QCoro::Task<void> {
                  if (text)
                      co_await store->write(key, *text);
                  else
                      co_await store->remove(key);
              }(store, key, text);
          });
    co_await changing;
    if (s->classTimetableHere != timetable.has_value()) {
        s->classTimetableHere = timetable.has_value();
        s->changed();
    }
}

// The copy only serves the device's own quiet during class: a copy that cannot be written
// never fails what the user asked for.
QCoro::Task<void> keepClassTimetable(StatePtr s, std::optional<ClassTimetable> timetable)
{
    try {
        QCoro::Task<void> writing = writeClassTimetable(s, std::move(timetable));
        co_await writing;
    } catch (...) {
        qCWarning(lcCampus) << "timetable copy not changed:" << currentErrorKind();
    }
}

QCoro::Task<void> ensureSession(StatePtr s)
{
    if (s->session || !platform::DeviceNotifications::supported())
        co_return;
    if (!s->username) {
        QCoro::Task<AccountIdentity> identifying = loadAccountIdentity(clientOf(*s));
        const AccountIdentity identity = co_await identifying;
        if (!identity.complete)
            throw std::runtime_error("account without a user name");
        s->username = identity.username;
    }
    if (!s->session)
        s->session = std::make_shared<TquSession>(clientOf(*s).origin(), *s->username,
                                                  s->platform.secureStore, s->platform.random);
}

// The grant changes below work on the state alone, so that a logout finishes even when the
// screen that began it has gone.

QCoro::Task<void> authorizeIn(StatePtr s, bool enabled, bool full)
{
    const std::optional<QString> source = s->timetable.enabled
        ? s->timetable.sourceId
        : (s->session ? s->session->sourceId() : std::nullopt);
    json body = json::object();
    body["version"] = s->timetable.version;
    body["enabled"] = enabled;
    body["full"] = full;
    body["source_id"] = enabled ? nullable(source) : json(nullptr);
    body["consent_version"] = kTimetableConsent.toStdString();
    QCoro::Task<json> posting = campus_api::setTimetablePermission(clientOf(*s), std::move(body));
    s->timetable = campus_api::readTimetable(co_await posting);
    s->changed();
    if (!enabled) {
        QCoro::Task<void> deleting = keepClassTimetable(s, std::nullopt);
        co_await deleting;
    }
}

QCoro::Task<void> authorizeGradesIn(StatePtr s, bool enabled)
{
    json body = json::object();
    body["version"] = s->grades.version;
    body["enabled"] = enabled;
    body["source_id"] = enabled && s->session ? nullable(s->session->sourceId()) : json(nullptr);
    QCoro::Task<json> posting = campus_api::setGradesPermission(clientOf(*s), std::move(body));
    s->grades = campus_api::readGrades(co_await posting);
    s->changed();
}

QCoro::Task<void> closeServiceIn(StatePtr s, QString key)
{
    json body = json::object();
    body["version"] = s->services.value(key).version;
    body["enabled"] = false;
    QCoro::Task<json> posting = campus_api::closeService(clientOf(*s), key, std::move(body));
    s->services.insert(key, answeredService(key, co_await posting));
    dropGrant(*s, key);
    s->changed();
}

QCoro::Task<void> revokeGradesIn(StatePtr s)
{
    QCoro::Task<json> reading = campus_api::grades(clientOf(*s));
    s->grades = campus_api::readGrades(co_await reading);
    if (s->grades.enabled) {
        QCoro::Task<void> closing = authorizeGradesIn(s, false);
        co_await closing;
    }
}

QCoro::Task<void> revokeServicesIn(StatePtr s)
{
    QCoro::Task<json> reading = campus_api::services(clientOf(*s));
    s->services = readServiceStates(co_await reading);
    for (const CampusService &service : campusServices())
        if (s->services.value(service.key).enabled) {
            QCoro::Task<void> closing = closeServiceIn(s, service.key);
            co_await closing;
        }
}

// Everything the account granted, as logging out and logging in again remove it.
QCoro::Task<void> revokeAllIn(StatePtr s)
{
    QCoro::Task<void> services = revokeServicesIn(s);
    co_await services;
    QCoro::Task<void> grades = revokeGradesIn(s);
    co_await grades;
    QCoro::Task<void> timetable = authorizeIn(s, false, false);
    co_await timetable;
}

// The device forgets its login and what it recorded beside it.
QCoro::Task<void> forgetIn(StatePtr s)
{
    writeGrants(*s, {});
    QCoro::Task<void> forgetting = s->session->forget();
    co_await forgetting;
    QCoro::Task<void> deleting = keepClassTimetable(s, std::nullopt);
    co_await deleting;
    s->changed();
}

// The one hand-over of a campus service's session, from the settings or a background repair:
// the service takes the cookies, the login typed meanwhile is confirmed, and the device notes
// the grant and what it sent.
QCoro::Task<void> handOver(StatePtr s, QString key, qint64 version, QString cookies,
                           bool allowUnreadDetail)
{
    const std::optional<QString> source = s->session->sourceId();
    json body = json::object();
    body["version"] = version;
    body["source_id"] = nullable(source);
    if (!cookies.isEmpty())
        body["cookies"] = cookies.toStdString();
    body["consent_version"] = kServiceConsent.toStdString();
    body["allow_unread_detail"] = allowUnreadDetail;
    try {
        QCoro::Task<json> connecting = campus_api::connectService(clientOf(*s), key, body);
        s->services.insert(key, answeredService(key, co_await connecting));
        QCoro::Task<void> confirming = s->session->confirmLogin();
        co_await confirming;
    } catch (...) {
        s->session->setPendingLogin(nullptr);
        throw;
    }
    s->session->setPendingLogin(nullptr);
    if (const std::optional<QString> now = s->session->sourceId())
        recordGrant(*s, key, *now);
    QStringList names;
    for (const QString &piece : cookies.split(u';'))
        if (const QString name = piece.section(u'=', 0, 0).trimmed(); !name.isEmpty())
            names << name;
    logUpload(*s, key, kServiceConsent,
              QStringLiteral("登录会话（%1）").arg(names.join(QStringLiteral("、"))));
    s->changed();
}

QCoro::Task<void> settleIn(StatePtr s, bool fresh)
{
    if (s->settling || !s->session || !s->platform.preferences)
        co_return;
    const QString key = CampusAccount::revocationKey(s->session->storageKey());
    const std::optional<QString> forgotten = s->platform.preferences->string(key);
    if (!forgotten) {
        s->platform.preferences->remove(key);
        co_return;
    }
    s->settling = true;
    try {
        if (!fresh) {
            QCoro::Task<json> services = campus_api::services(clientOf(*s));
            s->services = readServiceStates(co_await services);
            QCoro::Task<json> grades = campus_api::grades(clientOf(*s));
            s->grades = campus_api::readGrades(co_await grades);
            QCoro::Task<json> timetable = campus_api::timetable(clientOf(*s));
            s->timetable = campus_api::readTimetable(co_await timetable);
        }
        // Only what the forgotten login fed: a later login of this device or another device
        // keeps its grants.
        for (const CampusService &service : campusServices()) {
            const campus_api::ServiceState state = s->services.value(service.key);
            if (state.enabled && state.sourceId == forgotten) {
                QCoro::Task<void> closing = closeServiceIn(s, service.key);
                co_await closing;
            }
        }
        if (s->grades.enabled && s->grades.sourceId == forgotten) {
            QCoro::Task<void> closing = authorizeGradesIn(s, false);
            co_await closing;
        }
        if (s->timetable.enabled && s->timetable.sourceId == forgotten) {
            QCoro::Task<void> closing = authorizeIn(s, false, false);
            co_await closing;
        }
    } catch (...) {
        s->settling = false;
        throw;
    }
    s->settling = false;
    s->platform.preferences->remove(key);
    s->changed();
}

QCoro::Task<void> loadIn(StatePtr s)
{
    std::optional<QString> localFailure;
    try {
        QCoro::Task<void> identifying = ensureSession(s);
        co_await identifying;
        // The service's grants are shown even when this device's records cannot be read, so
        // that access can still be switched off.
        if (s->session) {
            try {
                QCoro::Task<void> reading = s->session->load();
                co_await reading;
            } catch (const std::exception &failure) {
                localFailure = userText(failure);
            }
        }
        QCoro::Task<json> timetable = campus_api::timetable(clientOf(*s));
        s->timetable = campus_api::readTimetable(co_await timetable);
        // Access revoked elsewhere takes the device's copy too.
        if (!s->timetable.enabled) {
            QCoro::Task<void> deleting = keepClassTimetable(s, std::nullopt);
            co_await deleting;
        }
        QCoro::Task<json> grades = campus_api::grades(clientOf(*s));
        s->grades = campus_api::readGrades(co_await grades);
        QCoro::Task<json> services = campus_api::services(clientOf(*s));
        s->services = readServiceStates(co_await services);
        s->error.reset();
        QCoro::Task<void> settling = settleIn(s, true);
        co_await settling;
    } catch (const AccountGone &) {
        co_return;
    } catch (...) {
        qCDebug(lcCampus) << "campus state not loaded:" << currentErrorKind();
        s->error = kLoadFailed;
    }
    if (localFailure && !s->error)
        s->error = localFailure;
    s->loading = false;
    s->changed();
}

using Action = std::function<QCoro::Task<bool>()>;

QCoro::Task<bool> run(StatePtr s, Action action)
{
    if (s->busy)
        co_return false;
    s->busy = true;
    s->error.reset();
    s->changed();
    bool done = false;
    try {
        QCoro::Task<bool> running = action();
        done = co_await running;
    } catch (const AccountGone &) {
    } catch (const TquFilterError &failure) {
        s->error = failure.message();
    } catch (const TquBrowserError &failure) {
        s->error = failure.message();
    } catch (const std::exception &failure) {
        s->error = userText(failure);
    } catch (...) {
        qCDebug(lcCampus) << "campus operation failed:" << currentErrorKind();
        s->error = kLoadFailed;
    }
    s->busy = false;
    s->changed();
    co_return done;
}

QCoro::Task<bool> loginIn(StatePtr s, TquVisitor &visitor)
{
    if (!s->session)
        co_return false;
    // A new login starts from nothing: every grant of the account and this device's login go
    // first, and the new login gets a new source id.
    if (s->session->sourceId()) {
        const bool remember = s->session->rememberLogin();
        QCoro::Task<void> revoking = revokeAllIn(s);
        co_await revoking;
        QCoro::Task<void> forgetting = forgetIn(s);
        co_await forgetting;
        if (remember) {
            QCoro::Task<void> keeping = s->session->setRememberLogin(true);
            co_await keeping;
        }
    }
    QCoro::Task<std::optional<TquVisitResult>> visiting
        = visitor.visit(s->session, {TquVisitMode::Login, {}, false});
    const std::optional<TquVisitResult> result = co_await visiting;
    s->changed();
    co_return result && !result->retry;
}

QCoro::Task<bool> updateLoginIn(StatePtr s, TquVisitor &visitor)
{
    if (!s->session)
        co_return false;
    QCoro::Task<std::optional<TquVisitResult>> visiting
        = visitor.visit(s->session, {TquVisitMode::UpdatePassword, {}, false});
    const std::optional<TquVisitResult> result = co_await visiting;
    s->changed();
    co_return result && !result->retry;
}

QCoro::Task<bool> logoutIn(StatePtr s)
{
    if (!s->session)
        co_return false;
    const std::optional<QString> source = s->session->sourceId();
    bool revoked = true;
    try {
        QCoro::Task<void> revoking = revokeAllIn(s);
        co_await revoking;
    } catch (...) {
        // Told to the user below; the service hears of it later.
        qCWarning(lcCampus) << "logout: grants not revoked:" << currentErrorKind();
        revoked = false;
    }
    // The device forgets the login in any case.
    const QString key = CampusAccount::revocationKey(s->session->storageKey());
    if (!revoked && source && s->platform.preferences)
        s->platform.preferences->setString(key, *source);
    QCoro::Task<void> forgetting = forgetIn(s);
    co_await forgetting;
    if (!revoked)
        throw CampusFailure(kRevocationPending);
    co_return true;
}

QCoro::Task<bool> connectIn(StatePtr s, TquVisitor &visitor, QString key, bool allowUnreadDetail)
{
    if (!s->session)
        co_return false;
    const campus_api::ServiceState state = s->services.value(key);
    QCoro::Task<std::optional<TquVisitResult>> visiting
        = visitor.visit(s->session, {TquVisitMode::Service, key, false});
    const std::optional<TquVisitResult> result = co_await visiting;
    if (!result || result->retry)
        co_return false;
    QCoro::Task<void> handing = handOver(s, key, state.version, result->cookies, allowUnreadDetail);
    co_await handing;
    co_return true;
}

QCoro::Task<bool> syncTimetableIn(StatePtr s, TquVisitor &visitor)
{
    const std::optional<QString> source = s->session ? s->session->sourceId() : std::nullopt;
    QCoro::Task<json> first = campus_api::timetable(clientOf(*s));
    s->timetable = campus_api::readTimetable(co_await first);
    const campus_api::TimetableState before = s->timetable;
    s->changed();
    if (!before.enabled || !source || before.sourceId != source)
        throw CampusFailure(QStringLiteral("请先在本设备登录并授权；切换同步设备需先关闭旧授权"));
    QCoro::Task<std::optional<TquVisitResult>> visiting
        = visitor.visit(s->session, {TquVisitMode::Timetable, {}, false});
    const std::optional<TquVisitResult> result = co_await visiting;
    if (!result || result->retry)
        co_return false;
    const json &data = result->data;
    // Nothing goes up under a grant that changed while the university was read.
    QCoro::Task<json> second = campus_api::timetable(clientOf(*s));
    s->timetable = campus_api::readTimetable(co_await second);
    const campus_api::TimetableState after = s->timetable;
    s->changed();
    if (after.version != before.version || !after.enabled)
        throw CampusFailure(QStringLiteral("读取期间授权已变更，本次课表没有上传，请重试"));
    const std::optional<qint64> year = json_fields::integerAt(data, "year");
    const std::optional<qint64> semester = json_fields::integerAt(data, "semester");
    if (!year || *year < 2000 || *year > 2100 || !semester || *semester < 1 || *semester > 3)
        throw CampusFailure(QStringLiteral("未能识别学校当前学期，请稍后重试"));
    const json filtered = filterTquCourses(data, after.full);
    json monday = nullptr;
    if (const std::optional<QString> own = tquWeekOneMonday(data))
        monday = own->toStdString();
    else
        for (const campus_api::TimetableTerm &term : after.terms)
            if (term.year == *year && term.semester == *semester) {
                monday = term.weekOneMonday;
                break;
            }
    json body = json::object();
    body["version"] = after.version;
    body["source_id"] = nullable(source);
    body["year"] = *year;
    body["semester"] = *semester;
    body["week_one_monday"] = monday;
    body["kbList"] = filtered.value("kbList", json::array());
    body["sjkList"] = filtered.value("sjkList", json::array());
    QCoro::Task<json> uploading = campus_api::uploadTimetable(clientOf(*s), std::move(body));
    s->timetable = campus_api::readTimetable(co_await uploading);
    // Basic fields only, whatever the service was given.
    std::optional<QString> firstMonday;
    if (monday.is_string())
        firstMonday = QString::fromStdString(monday.get<std::string>());
    QCoro::Task<void> keeping
        = keepClassTimetable(s, classTimetableFrom(filterTquCourses(data, false), firstMonday));
    co_await keeping;
    logUpload(*s, QStringLiteral("timetable"), kTimetableConsent,
              QStringLiteral("%1–%2 · 第%3学期 · %4 门课程 · %5")
                  .arg(*year)
                  .arg(*year + 1)
                  .arg(*semester)
                  .arg(filtered.value("kbList", json::array()).size())
                  .arg(after.full ? QStringLiteral("完整字段") : QStringLiteral("基本字段")));
    s->changed();
    co_return true;
}

QCoro::Task<bool> syncGradesIn(StatePtr s, TquVisitor &visitor)
{
    const std::optional<QString> source = s->session ? s->session->sourceId() : std::nullopt;
    QCoro::Task<json> first = campus_api::grades(clientOf(*s));
    s->grades = campus_api::readGrades(co_await first);
    const campus_api::GradesState before = s->grades;
    s->changed();
    if (!before.enabled || !source || before.sourceId != source)
        throw CampusFailure(QStringLiteral("请先用本设备登录态授权成绩访问"));
    QCoro::Task<std::optional<TquVisitResult>> visiting
        = visitor.visit(s->session, {TquVisitMode::Grades, {}, false});
    const std::optional<TquVisitResult> result = co_await visiting;
    if (!result || result->retry)
        co_return false;
    QCoro::Task<json> second = campus_api::grades(clientOf(*s));
    s->grades = campus_api::readGrades(co_await second);
    const campus_api::GradesState after = s->grades;
    s->changed();
    if (!after.enabled || after.version != before.version || after.sourceId != source)
        throw CampusFailure(QStringLiteral("读取期间成绩授权已变更，本次成绩未上传"));
    json body = json::object();
    body["version"] = after.version;
    body["source_id"] = nullable(source);
    body["records"] = filterTquGrades(result->data);
    const std::size_t records = body["records"].size();
    QCoro::Task<json> uploading = campus_api::uploadGrades(clientOf(*s), std::move(body));
    s->grades = campus_api::readGrades(co_await uploading);
    logUpload(*s, QStringLiteral("grades"), QString(),
              QStringLiteral("%1 条成绩记录").arg(records));
    s->changed();
    co_return true;
}

QCoro::Task<void> repairPass(StatePtr s, std::shared_ptr<TquRepairVisitor> visitor)
{
    QCoro::Task<json> asking = campus_api::services(clientOf(*s));
    const ServiceStates services = readServiceStates(co_await asking);
    for (const CampusService &service : campusServices()) {
        const QString &key = service.key;
        const campus_api::ServiceState state = services.value(key);
        if (!state.enabled
            || (state.state != u"login_required" && state.state != u"verification_required"))
            continue;
        const QString k = key + u':' + QString::number(state.version);
        if (const auto until = s->suppressed.constFind(k);
            until != s->suppressed.cend() && s->now() < *until)
            continue;
        QCoro::Task<void> identifying = ensureSession(s);
        co_await identifying;
        if (!s->session)
            co_return;
        QCoro::Task<void> loading = s->session->load();
        co_await loading;
        const std::optional<QString> sourceId = s->session->sourceId();
        const QString seen = sourceId.value_or(QStringLiteral("null")) + u':'
            + QString::number(s->session->revision());
        if (s->dismissed == seen)
            continue;
        // Connected from another device, or under another login: not this device's to repair.
        if (!sourceId || state.sourceId != sourceId || !granted(*s, key))
            continue;
        if (!visitor->canVisit())
            continue;

        s->suppressed.insert(k, s->now().addMSecs(s->options.pause.count()));
        QCoro::Task<std::optional<TquVisitResult>> visiting
            = visitor->visit(s->session, {TquVisitMode::Service, key, true});
        const std::optional<TquVisitResult> result = co_await visiting;
        if (!result) {
            s->dismissed = seen;
            s->changed();
            co_return;
        }
        if (result->retry)
            continue;
        QCoro::Task<void> handing
            = handOver(s, key, state.version, result->cookies, state.allowUnreadDetail);
        co_await handing;
        s->dismissed.reset();
        s->suppressed.remove(k);
    }
}

QCoro::Task<void> repairIn(StatePtr s, std::shared_ptr<TquRepairVisitor> visitor)
{
    if (s->repairing || !visitor || !platform::DeviceNotifications::supported())
        co_return;
    s->repairing = true;
    try {
        QCoro::Task<void> passing = repairPass(s, visitor);
        co_await passing;
    } catch (const AccountGone &) {
    } catch (...) {
        qCWarning(lcCampus) << "service repair failed:" << currentErrorKind();
    }
    s->repairing = false;
}

} // namespace

ServiceStates readServiceStates(const json &services)
{
    ServiceStates states;
    for (const CampusService &service : campusServices())
        states.insert(service.key, campus_api::readService(services, service.key));
    return states;
}

CampusAccount::CampusAccount(ChatClient &client, platform::Platform platform,
                             std::optional<QString> username, CampusAccountOptions options,
                             QObject *parent)
    : QObject(parent)
    , m_state(std::make_shared<State>())
{
    m_state->owner = this;
    m_state->client = &client;
    m_state->platform = std::move(platform);
    m_state->username = std::move(username);
    m_state->options = std::move(options);
    m_state->services = readServiceStates(json::object());
    if (m_state->username && supported())
        m_state->session
            = std::make_shared<TquSession>(client.origin(), *m_state->username,
                                           m_state->platform.secureStore, m_state->platform.random);
}

CampusAccount::~CampusAccount() = default;

QString CampusAccount::revocationKey(const QString &storageKey)
{
    return storageKey + QStringLiteral(".revocation");
}

QString CampusAccount::classTimetableKey(const QString &storageKey)
{
    return storageKey + QStringLiteral(".timetable");
}

const platform::Platform &CampusAccount::platform() const
{
    return m_state->platform;
}

bool CampusAccount::supported() const
{
    return platform::DeviceNotifications::supported();
}

std::shared_ptr<TquSession> CampusAccount::session() const
{
    return m_state->session;
}

bool CampusAccount::loggedIn() const
{
    return m_state->session && m_state->session->sourceId().has_value();
}

bool CampusAccount::ownDevice() const
{
    return loggedIn() && m_state->timetable.sourceId == m_state->session->sourceId();
}

bool CampusAccount::loading() const
{
    return m_state->loading;
}

bool CampusAccount::busy() const
{
    return m_state->busy;
}

std::optional<QString> CampusAccount::error() const
{
    return m_state->error;
}

campus_api::TimetableState CampusAccount::timetable() const
{
    return m_state->timetable;
}

campus_api::GradesState CampusAccount::grades() const
{
    return m_state->grades;
}

campus_api::ServiceState CampusAccount::service(const QString &key) const
{
    return m_state->services.value(key);
}

ServiceStates CampusAccount::services() const
{
    return m_state->services;
}

std::optional<QString> CampusAccount::leavingSource() const
{
    const State &s = *m_state;
    if (!s.session || !s.platform.preferences)
        return std::nullopt;
    return s.platform.preferences->string(revocationKey(s.session->storageKey()));
}

bool CampusAccount::grantedHere(const QString &key) const
{
    return granted(*m_state, key);
}

std::vector<CampusUpload> CampusAccount::uploads() const
{
    const std::optional<CampusUploadLog> log = uploadLog(*m_state);
    return log ? log->entries() : std::vector<CampusUpload>();
}

bool CampusAccount::hasClassTimetable() const
{
    return m_state->classTimetableHere;
}

QCoro::Task<std::optional<ClassTimetable>> CampusAccount::classTimetable()
{
    return [](StatePtr s) -> QCoro::Task<std::optional<ClassTimetable>> {
        QCoro::Task<void> identifying = ensureSession(s);
        co_await identifying;
        if (!s->session || !s->platform.secureStore)
            co_return std::nullopt;
        QCoro::Task<std::optional<QString>> reading
            = s->platform.secureStore->read(classTimetableKey(s->session->storageKey()));
        const std::optional<QString> text = co_await reading;
        std::optional<ClassTimetable> timetable;
        if (text)
            timetable = readClassTimetable(*text);
        if (s->classTimetableHere != timetable.has_value()) {
            s->classTimetableHere = timetable.has_value();
            s->changed();
        }
        co_return timetable;
    }(m_state);
}

QCoro::Task<void> CampusAccount::load()
{
    return loadIn(m_state);
}

QCoro::Task<void> CampusAccount::settleRevocation()
{
    return [](StatePtr s) -> QCoro::Task<void> {
        QCoro::Task<void> identifying = ensureSession(s);
        co_await identifying;
        QCoro::Task<void> settling = settleIn(s, false);
        co_await settling;
    }(m_state);
}

QCoro::Task<bool> CampusAccount::login(TquVisitor &visitor)
{
    StatePtr s = m_state;
    return run(s, [s, &visitor] { return loginIn(s, visitor); });
}

QCoro::Task<bool> CampusAccount::updateLogin(TquVisitor &visitor)
{
    StatePtr s = m_state;
    return run(s, [s, &visitor] { return updateLoginIn(s, visitor); });
}

QCoro::Task<bool> CampusAccount::logout()
{
    StatePtr s = m_state;
    return run(s, [s] { return logoutIn(s); });
}

QCoro::Task<bool> CampusAccount::setRememberLogin(bool value)
{
    StatePtr s = m_state;
    return run(s, [s, value]() -> QCoro::Task<bool> {
        return [](StatePtr s, bool value) -> QCoro::Task<bool> {
            if (!s->session)
                co_return false;
            QCoro::Task<void> changing = s->session->setRememberLogin(value);
            co_await changing;
            co_return true;
        }(s, value);
    });
}

QCoro::Task<bool> CampusAccount::setTimetableAccess(bool enabled, bool full)
{
    StatePtr s = m_state;
    return run(s, [s, enabled, full]() -> QCoro::Task<bool> {
        return [](StatePtr s, bool enabled, bool full) -> QCoro::Task<bool> {
            QCoro::Task<void> posting = authorizeIn(s, enabled, full);
            co_await posting;
            co_return true;
        }(s, enabled, full);
    });
}

QCoro::Task<bool> CampusAccount::setGradesAccess(bool enabled)
{
    StatePtr s = m_state;
    return run(s, [s, enabled]() -> QCoro::Task<bool> {
        return [](StatePtr s, bool enabled) -> QCoro::Task<bool> {
            QCoro::Task<void> posting = authorizeGradesIn(s, enabled);
            co_await posting;
            co_return true;
        }(s, enabled);
    });
}

QCoro::Task<bool> CampusAccount::closeService(QString key)
{
    StatePtr s = m_state;
    return run(s, [s, key]() -> QCoro::Task<bool> {
        return [](StatePtr s, QString key) -> QCoro::Task<bool> {
            QCoro::Task<void> closing = closeServiceIn(s, key);
            co_await closing;
            co_return true;
        }(s, key);
    });
}

QCoro::Task<bool> CampusAccount::connectService(TquVisitor &visitor, QString key,
                                                bool allowUnreadDetail)
{
    StatePtr s = m_state;
    return run(s, [s, &visitor, key, allowUnreadDetail] {
        return connectIn(s, visitor, key, allowUnreadDetail);
    });
}

QCoro::Task<bool> CampusAccount::syncTimetable(TquVisitor &visitor)
{
    StatePtr s = m_state;
    return run(s, [s, &visitor] { return syncTimetableIn(s, visitor); });
}

QCoro::Task<bool> CampusAccount::syncGrades(TquVisitor &visitor)
{
    StatePtr s = m_state;
    return run(s, [s, &visitor] { return syncGradesIn(s, visitor); });
}

QCoro::Task<void> CampusAccount::repair(std::shared_ptr<TquRepairVisitor> visitor)
{
    return repairIn(m_state, std::move(visitor));
}

bool CampusAccount::repairing() const
{
    return m_state->repairing;
}

std::optional<QString> CampusAccount::dismissed() const
{
    return m_state->dismissed;
}

QHash<QString, QDateTime> CampusAccount::suppressed() const
{
    return m_state->suppressed;
}

void CampusAccount::resetRepairs()
{
    m_state->dismissed.reset();
    m_state->suppressed.clear();
}

} // namespace zhixiu::campus
