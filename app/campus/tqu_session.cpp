#include "campus/tqu_session.h"

#include "campus/failure_kind.h"
#include "campus/log.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_controller.h"
#include "service/http_exchange.h"
#include "service/json_fields.h"

#include <QUrl>

#include <exception>

namespace zhixiu::campus {

using json = nlohmann::ordered_json;

// Owned jointly by the session and by every coroutine started on it. sourceId, cookies and
// casUsername mirror the main record, the login fields mirror the login record, and pendingLogin
// exists in memory only.
struct TquSession::Fields
{
    QString storageKey;
    std::shared_ptr<platform::SecureStore> store;
    std::shared_ptr<platform::SecureRandom> random;
    Clock clock;

    std::optional<QString> sourceId;
    QMap<QString, QString> cookies;
    std::optional<QString> casUsername;
    bool rememberLogin = false;
    bool blocked = false;
    std::shared_ptr<const TquLogin> savedLogin;
    // Credentials of a login still in progress. confirmLogin moves them to savedLogin or drops
    // them; they are not written to the store from here.
    std::shared_ptr<const TquLogin> pendingLogin;
    // Time of the last automatic login reservation; it starts the pause that canAutoLogin
    // measures.
    std::optional<QDateTime> lastAttempt;
    // Goes up by one when a login is confirmed or the remember setting is applied; reserving and
    // blocking write it back unchanged.
    int revision = 0;

    QString loginKey() const { return storageKey + QStringLiteral(".login"); }
};

namespace {

using json_fields::member;

// Each operation runs on the shared fields, so it ends well even when the instance goes first.
using FieldsPtr = std::shared_ptr<TquSession::Fields>;

// Written into the main record on each save; loadFrom does not read it back.
const char *consentVersion = "tqu-timetable-v1";

// Slot of the one campus browser, process-wide.
const void *browserOwner = nullptr;
// Present while the slot is held and settled on release. Waiters keep their own reference, because
// the release empties this variable.
std::shared_ptr<SharedOutcome<>> browserReleased;
// Settled when a screen starts waiting for the slot (a background visit then makes way).
std::shared_ptr<SharedOutcome<>> browserWantedByOther;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// The value must be a JSON string, otherwise get throws; callers test is_string first.
QString text(const json &value)
{
    return QString::fromStdString(value.get<std::string>());
}

// A stored record: absent, or a JSON object; anything else is unreadable.
std::optional<json> recordObject(const std::optional<QString> &stored)
{
    if (!stored)
        return std::nullopt;
    std::optional<json> value = parseJson(utf8(*stored));
    if (!value || !value->is_object())
        throw TquRecordError();
    return value;
}

// Missing, null and wrongly typed members all read as absent, so one odd member does not make the
// whole record unreadable.
std::optional<QString> stringMember(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return text(*value);
}

// Compares the whole text, so the same site written with a trailing slash or another case does not
// match.
bool isSchoolOrigin(const QString &key)
{
    for (const QString &origin : schoolOrigins())
        if (origin == key)
            return true;
    return false;
}

// Also true for an empty map. Origins that are present with blank values still count as having no
// login.
bool allEmpty(const QMap<QString, QString> &cookies)
{
    for (const QString &value : cookies)
        if (!value.isEmpty())
            return false;
    return true;
}

} // namespace

TquSession::TquSession(QString serviceOrigin, QString username,
                       std::shared_ptr<platform::SecureStore> secureStore,
                       std::shared_ptr<platform::SecureRandom> random, Clock clock)
    : m_fields(std::make_shared<Fields>())
{
    // The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise share
    // one key. The URL-safe Base64 alphabet then keeps line breaks, "/" and "+" out of the key.
    const QByteArray account = (serviceOrigin + QLatin1Char('\n') + username).toUtf8();
    m_fields->storageKey = QStringLiteral("zhixiu.tqu.")
        + QString::fromLatin1(account.toBase64(QByteArray::Base64UrlEncoding));
    m_fields->store = std::move(secureStore);
    m_fields->random = std::move(random);
    m_fields->clock = clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); });
}

QString TquSession::storageKey() const
{
    return m_fields->storageKey;
}
QString TquSession::loginKey() const
{
    return m_fields->loginKey();
}
std::optional<QString> TquSession::sourceId() const
{
    return m_fields->sourceId;
}
QMap<QString, QString> TquSession::cookies() const
{
    return m_fields->cookies;
}
bool TquSession::rememberLogin() const
{
    return m_fields->rememberLogin;
}
bool TquSession::blocked() const
{
    return m_fields->blocked;
}
std::optional<QString> TquSession::casUsername() const
{
    return m_fields->casUsername;
}
void TquSession::setCasUsername(QString username)
{
    m_fields->casUsername = std::move(username);
}
std::shared_ptr<const TquLogin> TquSession::savedLogin() const
{
    return m_fields->savedLogin;
}
std::shared_ptr<const TquLogin> TquSession::pendingLogin() const
{
    return m_fields->pendingLogin;
}
void TquSession::setPendingLogin(std::shared_ptr<const TquLogin> login)
{
    m_fields->pendingLogin = std::move(login);
}
std::optional<QDateTime> TquSession::lastAttempt() const
{
    return m_fields->lastAttempt;
}
int TquSession::revision() const
{
    return m_fields->revision;
}

TquSession::Chain &TquSession::changeChain()
{
    // A function-local static, so sessions of all accounts queue on the same chain.
    static Chain chain;
    return chain;
}

TquSession::Chain &TquSession::cleanupChain()
{
    static Chain chain;
    return chain;
}

QCoro::Task<void> TquSession::runOn(Chain *chain, Action action)
{
    std::shared_ptr<SharedOutcome<>> previous = chain->tail;
    auto link = std::make_shared<SharedOutcome<>>();
    chain->tail = link;
    // However this ends, the next link may go, and a finished chain holds no tail.
    struct Release
    {
        Chain *chain;
        std::shared_ptr<SharedOutcome<>> link;
        ~Release()
        {
            link->succeed();
            if (chain->tail == link)
                chain->tail.reset();
        }
    } release {chain, link};
    if (previous) {
        QCoro::Task<void> before = previous->wait();
        // Links only ever succeed; the earlier change's own failure went to its caller.
        co_await before;
    }
    QCoro::Task<void> running = action();
    co_await running;
}

QCoro::Task<void> TquSession::change(Action action)
{
    return runOn(&changeChain(), std::move(action));
}

// A chain of its own lets a cleanup await saveBrowser, which queues on the change chain, without
// waiting for itself.
QCoro::Task<void> TquSession::cleanupBrowser(Action action)
{
    return runOn(&cleanupChain(), std::move(action));
}

namespace {

// Replaces every login field except pendingLogin with what the store holds. No record means
// switched off, not blocked, revision 0, no attempt and no credentials. An unreadable record
// throws before any field has changed. The source id must be loaded first, because the credentials
// are checked against it.
QCoro::Task<void> loadLoginInto(FieldsPtr f)
{
    QCoro::Task<std::optional<QString>> reading = f->store->read(f->loginKey());
    const std::optional<QString> raw = co_await reading;
    const std::optional<json> stored = recordObject(raw);
    const json record = stored ? *stored : json::object();
    f->rememberLogin = json_fields::isTrue(record, "enabled");
    f->blocked = json_fields::isTrue(record, "blocked");
    const json *revision = member(record, "revision");
    f->revision = revision && revision->is_number_integer() ? revision->get<int>() : 0;
    const json *last = member(record, "last_attempt");
    f->lastAttempt = last && last->is_number_integer()
        ? std::optional(QDateTime::fromMSecsSinceEpoch(last->get<qint64>()))
        : std::nullopt;
    const std::optional<QString> username = stringMember(record, "username");
    const std::optional<QString> password = stringMember(record, "password");
    // Credentials saved for another CAS host never go to this one.
    const bool sameCas = stringMember(record, "cas_host") == schoolHosts().cas;
    // The first test is needed because two absent optionals compare equal: without it, a record
    // with no source id would match a session with none.
    const bool sameSource = f->sourceId && stringMember(record, "source_id") == f->sourceId;
    if (f->rememberLogin && sameSource && sameCas && username && password && !username->isEmpty()
        && !password->isEmpty())
        f->savedLogin = std::make_shared<const TquLogin>(TquLogin {*username, *password});
    else
        f->savedLogin.reset();
}

// Writes the whole record from memory, so a caller must load first or it overwrites what another
// instance stored. Credentials that the load rejected, for instance for another source id, are
// left out and so disappear from the store.
QCoro::Task<void> writeLoginFrom(FieldsPtr f)
{
    json record = json::object();
    record["enabled"] = f->rememberLogin;
    record["blocked"] = f->blocked;
    // An absent id is stored as null, which stringMember reads back as absent.
    record["source_id"] = f->sourceId ? json(utf8(*f->sourceId)) : json(nullptr);
    record["revision"] = f->revision;
    if (f->savedLogin) {
        record["username"] = utf8(f->savedLogin->username);
        record["password"] = utf8(f->savedLogin->password);
    }
    if (f->lastAttempt)
        record["last_attempt"] = f->lastAttempt->toMSecsSinceEpoch();
    if (f->savedLogin)
        record["cas_host"] = utf8(schoolHosts().cas);
    const QString key = f->loginKey();
    const QString value = QString::fromUtf8(encodeJson(record));
    QCoro::Task<void> writing = f->store->write(key, value);
    co_await writing;
}

// The main record's source id, when the record exists.
QCoro::Task<std::optional<std::optional<QString>>> storedSource(FieldsPtr f)
{
    QCoro::Task<std::optional<QString>> reading = f->store->read(f->storageKey);
    const std::optional<QString> raw = co_await reading;
    const std::optional<json> record = recordObject(raw);
    // An empty outer value means there is no main record; an empty inner value means the record
    // exists but has no text id.
    if (!record)
        co_return std::nullopt;
    co_return std::optional(stringMember(*record, "source_id"));
}

// The main record comes first because loadLoginInto compares its source id. When there is no main
// record, the id, the cookies and the CAS name in memory stay as they were.
QCoro::Task<void> loadFrom(FieldsPtr f)
{
    QCoro::Task<std::optional<QString>> reading = f->store->read(f->storageKey);
    const std::optional<QString> raw = co_await reading;
    const std::optional<json> record = recordObject(raw);
    if (record) {
        f->sourceId = stringMember(*record, "source_id");
        f->casUsername = stringMember(*record, "cas_username");
        QMap<QString, QString> cookies;
        const json *stored = member(*record, "cookies");
        if (stored && stored->is_object()) {
            for (const auto &[key, value] : stored->items()) {
                const QString origin = QString::fromStdString(key);
                // Only the school sites' cookies are ever put back into a browser.
                if (value.is_string() && isSchoolOrigin(origin))
                    cookies.insert(origin, text(value));
            }
        }
        f->cookies = cookies;
    }
    QCoro::Task<void> loading = loadLoginInto(f);
    co_await loading;
}

QCoro::Task<void> applyRememberLoginTo(FieldsPtr f, bool value)
{
    std::exception_ptr unreadable;
    try {
        QCoro::Task<void> loading = loadLoginInto(f);
        co_await loading;
    } catch (...) {
        unreadable = std::current_exception();
    }
    // Switching off deletes the record even when it cannot be read: the password must go.
    if (unreadable && value)
        std::rethrow_exception(unreadable);
    if (unreadable)
        qCWarning(lcCampus).noquote()
            << "campus login record: reading before deleting failed:" << failureKind(unreadable);
    f->rememberLogin = value;
    f->revision += 1;
    if (value) {
        QCoro::Task<void> writing = writeLoginFrom(f);
        co_await writing;
        co_return;
    }
    f->savedLogin.reset();
    f->pendingLogin.reset();
    f->lastAttempt.reset();
    f->blocked = false;
    const QString key = f->loginKey();
    QCoro::Task<void> removing = f->store->remove(key);
    co_await removing;
}

// Saves the pending credentials once their login is established. Nothing is written unless the
// main record still exists with this session's source id, so a connection forgotten elsewhere does
// not get its login record back. The pending credentials are dropped on success, on a mismatch and
// on failure.
QCoro::Task<void> confirmLoginOn(FieldsPtr f)
{
    try {
        QCoro::Task<void> loading = loadLoginInto(f);
        co_await loading;
        QCoro::Task<std::optional<std::optional<QString>>> reading = storedSource(f);
        const std::optional<std::optional<QString>> source = co_await reading;
        if (source && *source == f->sourceId) {
            f->revision += 1;
            if (f->rememberLogin && f->pendingLogin && f->sourceId) {
                f->savedLogin = f->pendingLogin;
                f->blocked = false;
                // A confirmed login ends the pause, so the next automatic login need not wait for
                // it.
                f->lastAttempt.reset();
            }
            QCoro::Task<void> writing = writeLoginFrom(f);
            co_await writing;
        }
    } catch (...) {
        f->pendingLogin.reset();
        throw;
    }
    f->pendingLogin.reset();
}

QCoro::Task<void> forgetOn(FieldsPtr f)
{
    // Both records go even when one of the deletions fails; the first failure is reported.
    std::exception_ptr failure;
    try {
        // Called directly because this body already runs on the change chain; setRememberLogin
        // would queue behind it and never start.
        QCoro::Task<void> switchingOff = applyRememberLoginTo(f, false);
        co_await switchingOff;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        const QString key = f->storageKey;
        QCoro::Task<void> removing = f->store->remove(key);
        co_await removing;
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    // The memory is emptied before the browser reset, so a failing reset still leaves this session
    // without id and cookies.
    f->sourceId.reset();
    f->cookies.clear();
    f->casUsername.reset();
    QCoro::Task<void> clearing = TquSession::clearBrowser();
    co_await clearing;
    if (failure)
        std::rethrow_exception(failure);
}

// Judges by memory alone; reserveAutoLoginOn reloads before asking.
bool canAutoLoginWith(const TquSession::Fields &f)
{
    if (!f.rememberLogin || !f.savedLogin || f.blocked)
        return false;
    if (!f.lastAttempt)
        return true;
    // Positive when the attempt lies in the past. With a pause of 120000 ms, 119999 is refused,
    // 120000 is allowed and -1 is allowed.
    const qint64 elapsed = f.lastAttempt->msecsTo(f.clock());
    // A reservation from the future (the clock was set back) has expired.
    return elapsed < 0 || elapsed >= TquSession::autoLoginPauseMs;
}

// The stamp is stored before the caller begins its login. When two instances ask together, the
// second runs after the first on the chain, loads the fresh stamp and gets false.
QCoro::Task<bool> reserveAutoLoginOn(FieldsPtr f)
{
    QCoro::Task<void> loading = loadLoginInto(f);
    co_await loading;
    if (!canAutoLoginWith(*f))
        co_return false;
    f->lastAttempt = f->clock();
    QCoro::Task<void> writing = writeLoginFrom(f);
    co_await writing;
    co_return true;
}

QCoro::Task<void> blockAutoLoginOn(FieldsPtr f)
{
    QCoro::Task<void> loading = loadLoginInto(f);
    co_await loading;
    // With remembering off there may be no record, and writing here would create one again. Once
    // set, the block lasts until confirmLogin stores new credentials or remembering is switched
    // off; switching on alone keeps it.
    if (!f->rememberLogin)
        co_return;
    f->blocked = true;
    QCoro::Task<void> writing = writeLoginFrom(f);
    co_await writing;
}

// With establish, a first save creates the source id; without it, only an existing connection is
// refreshed. When the stored record is gone or has another id, a refresh ends quietly while an
// establishing save reports the logout, so neither revives a connection that was forgotten
// meanwhile.
QCoro::Task<void> saveBrowserOn(FieldsPtr f, bool establish)
{
    if (!establish && !f->sourceId)
        co_return;
    if (f->sourceId) {
        QCoro::Task<std::optional<std::optional<QString>>> reading = storedSource(f);
        const std::optional<std::optional<QString>> source = co_await reading;
        if (!source || *source != f->sourceId) {
            if (!establish)
                co_return;
            throw TquBrowserError(QStringLiteral("本机学校登录已退出，请重新连接"));
        }
    }
    const QString operation = QStringLiteral("snapshot");
    const QVariant none;
    QCoro::Task<QMap<QString, QString>> snapshotting = TquSession::cookieCall(operation, none);
    const QMap<QString, QString> snapshot = co_await snapshotting;
    // Checked before the write, so a blank browser does not replace the cookies already stored.
    if (allEmpty(snapshot))
        throw TquBrowserError(QStringLiteral("未获得有效登录态，请重新登录"));
    // An existing id is kept, because a new one would cut the saved credentials off from this
    // connection.
    const QString id = f->sourceId ? *f->sourceId : randomTquId(*f->random);
    json cookies = json::object();
    for (const QString &origin : schoolOrigins())
        if (snapshot.contains(origin))
            cookies[utf8(origin)] = utf8(snapshot.value(origin));
    json record
        = {{"source_id", utf8(id)}, {"cookies", cookies}, {"consent_version", consentVersion}};
    // Not secret: which student this login belongs to, kept also without "保持登录".
    if (f->casUsername)
        record["cas_username"] = utf8(*f->casUsername);
    const QString key = f->storageKey;
    const QString value = QString::fromUtf8(encodeJson(record));
    QCoro::Task<void> writing = f->store->write(key, value);
    co_await writing;
    // Memory follows the store only after the write succeeded; a failed write leaves the earlier
    // id and cookies in place.
    f->sourceId = id;
    f->cookies = snapshot;
}

QCoro::Task<void> restoreBrowserFrom(FieldsPtr f, bool skipCas,
                                     std::shared_ptr<SharedOutcome<>> cleanup)
{
    // A previous browser's cleanup may still save or reset cookies.
    if (cleanup) {
        QCoro::Task<void> cleaning = cleanup->wait();
        co_await cleaning;
    }
    // The browser is emptied even when there is nothing to restore, so cookies of an earlier visit
    // do not mix with this session's.
    QCoro::Task<void> clearing = TquSession::clearBrowser();
    co_await clearing;
    if (f->cookies.isEmpty())
        co_return;
    QMap<QString, QString> restoring;
    // With skipCas the CAS host's cookies stay out, so the browser starts without the earlier CAS
    // session while the other sites keep theirs.
    for (auto it = f->cookies.cbegin(); it != f->cookies.cend(); ++it)
        if (!skipCas || QUrl(it.key()).host() != schoolHosts().cas)
            restoring.insert(it.key(), it.value());
    const QString operation = QStringLiteral("restore");
    const QVariant argument = QVariant::fromValue(restoring);
    QCoro::Task<QMap<QString, QString>> calling = TquSession::cookieCall(operation, argument);
    co_await calling;
}

// Runs `body` on the fields once every earlier change has ended.
template<typename... Args>
QCoro::Task<void> onChain(FieldsPtr f, QCoro::Task<void> (*body)(FieldsPtr, Args...), Args... args)
{
    // The closure copies the pointer and the arguments, which keeps the fields alive while the
    // change waits its turn, even if the session is destroyed meanwhile.
    return TquSession::change([f, body, args...] { return body(f, args...); });
}

} // namespace

// Starts at once, outside the change chain, as do loadLogin and writeLogin. A caller that loads,
// alters and writes has to put all three steps in one change.
QCoro::Task<void> TquSession::load()
{
    return loadFrom(m_fields);
}

QCoro::Task<void> TquSession::loadLogin()
{
    return loadLoginInto(m_fields);
}

QCoro::Task<void> TquSession::writeLogin()
{
    return writeLoginFrom(m_fields);
}

QCoro::Task<void> TquSession::confirmLogin()
{
    return onChain(m_fields, &confirmLoginOn);
}

QCoro::Task<void> TquSession::forget()
{
    return onChain(m_fields, &forgetOn);
}

QCoro::Task<void> TquSession::setRememberLogin(bool value)
{
    return onChain(m_fields, &applyRememberLoginTo, value);
}

// The form for use inside an action already on the change chain; setRememberLogin is the queued
// one.
QCoro::Task<void> TquSession::applyRememberLogin(bool value)
{
    return applyRememberLoginTo(m_fields, value);
}

bool TquSession::canAutoLogin() const
{
    return canAutoLoginWith(*m_fields);
}

QCoro::Task<bool> TquSession::reserveAutoLogin()
{
    FieldsPtr f = m_fields;
    return change<bool>(std::function<QCoro::Task<bool>()>([f] { return reserveAutoLoginOn(f); }));
}

QCoro::Task<void> TquSession::blockAutoLogin()
{
    return onChain(m_fields, &blockAutoLoginOn);
}

QCoro::Task<void> TquSession::saveBrowser(bool establish)
{
    return onChain(m_fields, &saveBrowserOn, establish);
}

QCoro::Task<void> TquSession::restoreBrowser(bool skipCas)
{
    // The tail is read at the time of the call, so cleanups queued later are not waited for.
    return restoreBrowserFrom(m_fields, skipCas, cleanupChain().tail);
}

QCoro::Task<void> TquSession::clearBrowser()
{
    const QString operation = QStringLiteral("reset");
    const QVariant none;
    QCoro::Task<QMap<QString, QString>> calling = cookieCall(operation, none);
    co_await calling;
}

QCoro::Task<void> TquSession::saveMessageSession(QString session)
{
    const QString operation = QStringLiteral("messageSession");
    const QVariant argument(session);
    QCoro::Task<QMap<QString, QString>> calling = cookieCall(operation, argument);
    co_await calling;
}

// Single way to the browser's cookies. Of the operations sent from here, only "snapshot" uses the
// returned map.
QCoro::Task<QMap<QString, QString>> TquSession::cookieCall(QString operation, QVariant argument)
{
    return windowsSchoolCookies(std::move(operation), std::move(argument));
}

// Picks the service's named cookies from the text held for its origin. If "a" and "source" are
// allowed, "a=1; b=2; source=web" gives "a=1; source=web", or "a=1; source=app" for the message
// platform. With no cookies, the message platform still gets "source=app" and other services get
// an empty text.
QString TquSession::businessCookies(const QString &serviceKey) const
{
    const CampusService *service = campusService(serviceKey);
    if (!service)
        throw TquBrowserError(QStringLiteral("未知校园功能"));
    const bool messages = service->key == QLatin1String("messages");
    const QString source = QStringLiteral("source");
    QStringList kept;
    for (const QString &raw : m_fields->cookies.value(service->origin).split(QLatin1Char(';'))) {
        const QString piece = raw.trimmed();
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        // Skips pieces without "=" (-1) or without a name (0). Only the first "=" splits, so a
        // value may contain more of them.
        if (equals < 1)
            continue;
        const QString name = piece.left(equals);
        // The message platform hears "source=app" exactly once, whatever the site had set.
        if (service->businessCookies.contains(name) && !(messages && name == source))
            kept << piece;
    }
    if (messages)
        kept << QStringLiteral("source=app");
    return kept.join(QStringLiteral("; "));
}

QCoro::Task<bool> TquSession::acquireBrowser(const void *owner,
                                             std::shared_ptr<SharedOutcome<>> leave,
                                             std::function<bool()> stillWanted)
{
    const auto wanted = [&] {
        return !leave->settled() && stillWanted();
    };
    // The test is repeated after each wake-up, because several waiters wake on one release and
    // another may have taken the slot first.
    while (browserOwner && wanted()) {
        if (browserWantedByOther)
            browserWantedByOther->succeed();
        std::shared_ptr<SharedOutcome<>> released = browserReleased;
        QCoro::Task<void> waiting = eitherSettled(*released, *leave);
        co_await waiting;
    }
    // Also covers a free slot: a screen that has already left does not take it. Nothing suspends
    // between the loop and the assignment below, so no other coroutine on this thread can step in.
    if (!wanted())
        co_return false;
    browserOwner = owner;
    // Each holding gets fresh outcomes; one settled in an earlier holding would end the next wait
    // at once.
    browserReleased = std::make_shared<SharedOutcome<>>();
    browserWantedByOther = std::make_shared<SharedOutcome<>>();
    co_return true;
}

void TquSession::releaseBrowser(const void *owner)
{
    // A late or repeated release by an earlier owner must not free the slot of the present one.
    if (!owner || browserOwner != owner)
        return;
    // The slot and both outcomes are cleared before the release is announced, because a waiter
    // that resumes at once must find the slot free and its new outcomes must not be wiped
    // afterwards.
    browserOwner = nullptr;
    if (std::shared_ptr<SharedOutcome<>> wanted = std::exchange(browserWantedByOther, {}))
        wanted->fail(std::make_exception_ptr(OutcomeAbandoned()));
    std::shared_ptr<SharedOutcome<>> released = std::exchange(browserReleased, {});
    released->succeed();
}

std::shared_ptr<SharedOutcome<>> TquSession::browserWanted(const void *owner)
{
    return owner && browserOwner == owner ? browserWantedByOther : nullptr;
}

QCoro::Task<void> TquSession::finishPendingOperations()
{
    if (std::shared_ptr<SharedOutcome<>> cleanup = cleanupChain().tail) {
        QCoro::Task<void> cleaning = cleanup->wait();
        co_await cleaning;
    }
    // Read only after the cleanups have ended, so changes they queued are waited for too.
    if (std::shared_ptr<SharedOutcome<>> changes = changeChain().tail) {
        QCoro::Task<void> changing = changes->wait();
        co_await changing;
    }
}

QString randomTquId(platform::SecureRandom &random)
{
    QByteArray bytes = random.bytes(16);
    // Sets the upper half of byte 6 to the version, 4: 0xAB becomes 0x4B.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    // Sets the top two bits of byte 8 to the variant, binary 10: 0xFF becomes 0xBF.
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
    return hex.left(8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4)
        + QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20);
}

} // namespace zhixiu::campus
