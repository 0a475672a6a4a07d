#include "campus/tqu_browser_flow.h"

#include "campus/failure_kind.h"
#include "campus/log.h"
#include "campus/school_sites.h"
#include "campus/tqu_assets.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_session.h"
#include "service/beta_diagnostics.h"
#include "service/detached_task.h"
#include "service/http_exchange.h"
#include "service/json_fields.h"
#include "service/shared_outcome.h"

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace zhixiu::campus {

namespace {

using json = nlohmann::ordered_json;
using Phase = TquBrowserFlow::Phase;
using json_fields::member;

const QString kTimetableChannel = QStringLiteral("ZhixiuTimetable");
const QString kLoginChannel = QStringLiteral("ZhixiuLogin");
const QString kBlockedText = QStringLiteral("已阻止离开学校认证与教务站点");
const QString kRejectedText = QStringLiteral("学校没有接受已保存的密码，请确认后重新登录");
const QString kConnectFailed = QStringLiteral("学校连接失败，请重试");
const QString kUnexpectedPage = QStringLiteral("学校页面没有按预期打开，请稍后重试");
const QString kAccountChanged = QStringLiteral("学校账号已变化，请先退出棠大登录，再连接新账号");
const QString kSetUpFailed = QStringLiteral("无法打开学校登录页，请稍后重试");

const QString kFormDetector = QStringLiteral(
    "Array.from(document.querySelectorAll('input[type=\"password\"], input[name=\"captcha\"], "
    "#captcha, #pwdLoginSpan, .geetest_panel, .geetest_window')).some(e => "
    "e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')");

// The thrown failure of a step whose text goes to the user as it is.
class ShownFailure : public std::runtime_error
{
public:
    explicit ShownFailure(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
    QString text() const { return QString::fromStdString(what()); }
};

void warn(const char *step)
{
    qCWarning(lcCampus).noquote() << "campus browser:" << step
                                  << "failed:" << failureKind(std::current_exception());
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString https(const QString &host, const QString &path)
{
    return QStringLiteral("https://") + host + path;
}

QString casLoginUrl(const QString &service)
{
    return https(schoolHosts().cas, QStringLiteral("/authserver/login?service="))
        + QString::fromLatin1(QUrl::toPercentEncoding(service));
}

QString jsonText(const json &value)
{
    return QString::fromUtf8(encodeJson(value));
}

// A text member of 1 to `limit` characters, or none.
std::optional<QString> textMember(const json &object, const char *key, qsizetype limit)
{
    const json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value->get<std::string>());
    if (text.isEmpty() || text.size() > limit)
        return std::nullopt;
    return text;
}

void record(const json &entry)
{
    if (BetaDiagnostics *diagnostics = BetaDiagnostics::current())
        diagnostics->record(entry);
}

// Resumes on a later turn of the event loop, after the screen had its frame.
QCoro::Task<void> nextTurn()
{
    auto turn = std::make_shared<SharedOutcome<>>();
    QTimer::singleShot(0, [turn] { turn->succeed(); });
    QCoro::Task<void> waiting = turn->wait();
    co_await waiting;
}

bool hasSessionCookie(const QString &cookies)
{
    static const QStringList names {QStringLiteral("csid"), QStringLiteral("JSESSIONID"),
                                    QStringLiteral("SESSION")};
    for (const QString &raw : cookies.split(QLatin1Char(';'))) {
        const QString piece = raw.trimmed();
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        if (equals > 0 && equals + 1 < piece.size() && names.contains(piece.left(equals)))
            return true;
    }
    return false;
}

std::optional<QString> tokenIn(const QUrl &url)
{
    if (!url.isValid())
        return std::nullopt;
    const QString key = QStringLiteral("JESSIONID");
    const QUrlQuery query(url);
    if (query.hasQueryItem(key) && !query.queryItemValue(key).isEmpty())
        return query.queryItemValue(key, QUrl::FullyDecoded);
    const QUrl inFragment(messagePlatformOrigin() + url.fragment(QUrl::FullyEncoded));
    const QUrlQuery fragmentQuery(inFragment);
    if (inFragment.isValid() && fragmentQuery.hasQueryItem(key)
        && !fragmentQuery.queryItemValue(key).isEmpty())
        return fragmentQuery.queryItemValue(key, QUrl::FullyDecoded);
    return std::nullopt;
}

TquVisitResult retryLater()
{
    TquVisitResult result;
    result.retry = true;
    return result;
}

bool reads(const TquVisitRequest &request)
{
    return request.mode == TquVisitMode::Timetable || request.mode == TquVisitMode::Grades;
}

} // namespace

struct TquBrowserFlow::State : std::enable_shared_from_this<State>
{
    // The flow object; gone once its screen is.
    QPointer<TquBrowserFlow> flow;
    std::shared_ptr<TquSession> session;
    std::shared_ptr<platform::SecureRandom> random;
    TquVisitRequest request;
    TquBrowserFlowOptions options;
    std::shared_ptr<TquBrowserController> browser;
    // The service of a hand-over visit.
    const CampusService *site = nullptr;

    Phase phase = Phase::Waiting;
    std::optional<QString> message;
    std::optional<TquVisitResult> result;

    std::shared_ptr<SharedOutcome<>> initializing;
    bool acquired = false;
    // The engine made its page: there is a browser to empty at the end.
    bool pageMade = false;
    bool viewShown = false;
    int generation = 0;
    std::optional<int> finishedGeneration;
    bool renewed = false;
    std::shared_ptr<SharedOutcome<>> leaveSignal = std::make_shared<SharedOutcome<>>();
    std::shared_ptr<SharedOutcome<>> cleanup;
    std::optional<QString> loginNonce;
    int sequence = 0;
    // The login script submitted the saved password in this visit.
    bool autoLoginTried = false;
    // A login may have happened in this browser: a form was submitted or handed to the user.
    bool signedInHere = false;
    std::shared_ptr<const TquLogin> pendingLogin;
    // The CAS user name typed (or filled in) in this visit (never the password).
    std::optional<QString> typedUsername;
    bool accountChanged = false;
    bool saved = false;
    std::optional<QString> readNonce;
    json calendar;
    // Re-checks of a CAS page without a form, in this generation.
    int stalled = 0;
    // How often each page was opened on a script's or the service's request, since the last
    // retry or academic-session renewal.
    QHash<QString, int> reopened;
    // The address the last handled load finished on (a page may strip it later).
    QString finishedUrl;

    QPointer<QTimer> timeoutTimer;
    QPointer<QTimer> settleTimer;

    bool leaving() const { return phase >= Phase::Leaving; }
    bool live() const { return flow && !leaving(); }
    void changed()
    {
        if (flow)
            Q_EMIT flow->changed();
    }
    void setPhase(Phase next)
    {
        if (next == Phase::ManualLogin || next == Phase::AutomaticLogin
            || (next == Phase::Verification && onCas()))
            signedInHere = true;
        phase = next;
    }
    bool onCas() const { return QUrl(finishedUrl).host() == schoolHosts().cas; }
    bool userNeeded() const { return phase == Phase::ManualLogin || phase == Phase::Verification; }
    bool onLoginForm() const
    {
        return phase == Phase::ManualLogin || (phase == Phase::Verification && onCas());
    }
    // Completion ran for this page; a failure or a new page lets it run again.
    void stopCompleting()
    {
        if (phase == Phase::Reading || phase == Phase::HandOver)
            phase = Phase::Starting;
    }

    QString activeLoginUrl() const
    {
        return casLoginUrl(
            site ? https(targetHost(), site->loginPath)
                 : https(schoolHosts().academicAffairs, QStringLiteral("/sso/jznewsixlogin")));
    }
    QString targetHost() const
    {
        return site ? QUrl(site->origin).host() : schoolHosts().academicAffairs;
    }

    bool allowed(const QString &text) const
    {
        const QUrl url(text, QUrl::StrictMode);
        if (text.isEmpty() || !url.isValid() || url.scheme() != u"https" || url.port(443) != 443
            || !url.userInfo().isEmpty())
            return false;
        return url.host() == schoolHosts().cas || url.host() == targetHost();
    }

    bool sameDocument(const std::optional<QString> &current, const QString &loaded) const
    {
        if (current && *current == loaded)
            return true;
        if (!site || !current)
            return false;
        QUrl a(*current);
        QUrl b(loaded);
        a.setFragment(QString());
        b.setFragment(QString());
        return a.isValid() && b.isValid() && a == b;
    }

    void cancelTimeout()
    {
        if (timeoutTimer)
            timeoutTimer->stop();
    }
    void cancelSettle()
    {
        if (settleTimer)
            settleTimer->stop();
    }
    void restartSettle(std::chrono::milliseconds delay, std::function<void()> then)
    {
        if (!settleTimer)
            return;
        settleTimer->stop();
        settleTimer->disconnect();
        QObject::connect(settleTimer, &QTimer::timeout, settleTimer, std::move(then));
        settleTimer->start(delay);
    }

    void armTimeout()
    {
        cancelTimeout();
        if (timeoutTimer)
            timeoutTimer->start(options.responseTimeout);
    }

    void timedOut()
    {
        const int g = generation;
        readNonce.reset();
        cancelSettle();
        abortRequest();
        if (live() && generation == g)
            fail(QStringLiteral("学校响应超时，请重试"));
    }

    void abortRequest()
    {
        try {
            const QString script = QStringLiteral("window.__zhixiuRequest?.abort();");
            runDetached(browser->runJavaScript(script));
        } catch (...) {
            warn("aborting the page request");
        }
    }

    void fail(const QString &text)
    {
        if (!live())
            return;
        record({{"event", "school_failure"}});
        if (!request.background || userNeeded()) {
            stopCompleting();
            message = text;
            changed();
            return;
        }
        runDetached(leave(retryLater()));
    }

    void startInitialize()
    {
        if (!browser) {
            try {
                browser = options.makeController();
            } catch (const TquBrowserError &error) {
                fail(error.message());
                return;
            } catch (...) {
                warn("making the browser");
                fail(kSetUpFailed);
                return;
            }
        }
        initializing = std::make_shared<SharedOutcome<>>();
        runDetached(initialize(shared_from_this(), initializing));
    }

    static QCoro::Task<void> initialize(std::shared_ptr<State> s,
                                        std::shared_ptr<SharedOutcome<>> done)
    {
        try {
            QCoro::Task<void> running = setUp(s);
            co_await running;
        } catch (const TquBrowserError &error) {
            s->fail(error.message());
        } catch (...) {
            warn("setting the browser up");
            s->fail(kSetUpFailed);
        }
        done->succeed();
    }

    static QCoro::Task<void> setUp(std::shared_ptr<State> s)
    {
        if (!s->acquired) {
            std::weak_ptr<State> weak = s;
            std::function<bool()> wanted = [weak] {
                std::shared_ptr<State> t = weak.lock();
                return t && t->live();
            };
            std::shared_ptr<SharedOutcome<>> leave = s->leaveSignal;
            QCoro::Task<bool> acquiring = TquSession::acquireBrowser(s.get(), leave, wanted);
            s->acquired = co_await acquiring;
            if (!s->acquired)
                co_return;
            // A background visit never keeps another screen waiting for the browser.
            if (s->request.background)
                runDetached(makeWay(weak, TquSession::browserWanted(s.get())));
        }
        if (s->live()) {
            s->phase = Phase::Starting;
            s->changed();
        }
        std::function<void()> created = [s] {
            if (s->live()) {
                s->browser->view();
                s->viewShown = true;
                s->changed();
            }
        };
        std::shared_ptr<SharedOutcome<>> leave = s->leaveSignal;
        QCoro::Task<void> starting = s->browser->initialize(leave, created);
        co_await starting;
        s->pageMade = true;
        if (!s->live())
            co_return;
        QCoro::Task<void> loading = s->session->load();
        co_await loading;
        if (!s->live())
            co_return;
        const bool updatePassword = s->request.mode == TquVisitMode::UpdatePassword;
        QCoro::Task<void> restoring = s->session->restoreBrowser(updatePassword);
        co_await restoring;
        if (!s->live())
            co_return;
        // The browser's profile is new and in memory, so its cache is empty; clearing it anyway
        // stalls the first load once cookies were restored (QtWebEngine 6.4).
        QCoro::Task<void> clearingStorage = s->browser->clearLocalStorage();
        co_await clearingStorage;
        s->browser->setJavaScriptMode();
        std::weak_ptr<State> weak = s;
        std::function<void(QString)> receiving = [weak](QString text) {
            if (std::shared_ptr<State> t = weak.lock())
                runDetached(receive(t, std::move(text)));
        };
        const QString timetableChannel = kTimetableChannel;
        QCoro::Task<void> adding = s->browser->addJavaScriptChannel(timetableChannel, receiving);
        co_await adding;
        std::function<void(QString)> receivingLogin = [weak](QString text) {
            if (std::shared_ptr<State> t = weak.lock())
                runDetached(receiveLogin(t, std::move(text)));
        };
        const QString loginChannel = kLoginChannel;
        QCoro::Task<void> addingLogin
            = s->browser->addJavaScriptChannel(loginChannel, receivingLogin);
        co_await addingLogin;
        s->browser->setNavigationDelegate(s->delegate());
        if (!s->live())
            co_return;
        QString start = s->activeLoginUrl();
        if (!s->site && reads(s->request) && !s->session->cookies().isEmpty())
            start
                = https(schoolHosts().academicAffairs, QStringLiteral("/xtgl/index_initMenu.html"));
        QCoro::Task<void> opening = s->browser->loadRequest(start);
        co_await opening;
        if (s->flow) {
            s->viewShown = true;
            s->changed();
        }
    }

    static QCoro::Task<void> makeWay(std::weak_ptr<State> weak,
                                     std::shared_ptr<SharedOutcome<>> wanted)
    {
        if (!wanted)
            co_return;
        try {
            QCoro::Task<void> waiting = wanted->wait();
            co_await waiting;
        } catch (const OutcomeAbandoned &) {
            // The slot was let go before anyone wanted it.
            co_return;
        }
        std::shared_ptr<State> s = weak.lock();
        if (!s || !s->live())
            co_return;
        QCoro::Task<void> leaving = s->leave(std::nullopt);
        co_await leaving;
    }

    TquNavigationDelegate delegate()
    {
        std::weak_ptr<State> weak = shared_from_this();
        TquNavigationDelegate d;
        d.onDecide = [weak](const QString &url, bool mainFrame) {
            std::shared_ptr<State> s = weak.lock();
            if (!s)
                return false;
            if (s->allowed(url)) {
                const bool leavesCas = QUrl(url).host() != schoolHosts().cas;
                if (mainFrame && leavesCas && s->live()
                    && (s->onLoginForm() || s->phase == Phase::AutomaticLogin)) {
                    s->phase = Phase::Starting;
                    s->changed();
                }
                return true;
            }
            if (mainFrame && s->live()) {
                s->message = kBlockedText;
                s->changed();
            }
            return false;
        };
        d.onStarted = [weak](const QString &) {
            std::shared_ptr<State> s = weak.lock();
            if (!s)
                return;
            ++s->generation;
            s->stalled = 0;
            s->cancelSettle();
            s->readNonce.reset();
            s->loginNonce.reset();
            if (s->live()) {
                s->stopCompleting();
                if (s->phase == Phase::Verification)
                    s->phase = s->onCas() ? Phase::ManualLogin : Phase::Starting;
                if (s->phase == Phase::CasPage)
                    s->phase = Phase::Starting;
                s->message.reset();
                s->armTimeout();
                s->changed();
            }
        };
        d.onFinished = [weak](QString url) -> QCoro::Task<void> {
            return finished(weak.lock(), std::move(url));
        };
        d.onError = [weak](bool mainFrame) {
            std::shared_ptr<State> s = weak.lock();
            if (!s || !mainFrame || !s->flow)
                return;
            s->cancelTimeout();
            s->cancelSettle();
            s->readNonce.reset();
            s->fail(QStringLiteral("学校页面暂时无法加载，请检查网络后重试"));
        };
        return d;
    }

    static QCoro::Task<void> finished(std::shared_ptr<State> s, QString url)
    {
        if (!s || !s->live() || !s->allowed(url))
            co_return;
        const int g = s->generation;
        const std::optional<QString> current = s->browser->currentUrl();
        if (!s->live() || s->generation != g || !s->sameDocument(current, url))
            co_return;
        std::weak_ptr<State> weak = s;
        s->restartSettle(s->options.settleDelay, [weak, url, g] {
            if (std::shared_ptr<State> t = weak.lock())
                runDetached(pageFinished(t, url, g));
        });
    }

    static QCoro::Task<void> pageFinished(std::shared_ptr<State> s, QString url, int g)
    {
        if (!s->live() || s->generation != g || s->finishedGeneration == g)
            co_return;
        const std::optional<QString> current = s->browser->currentUrl();
        if (!s->live() || s->generation != g || !s->sameDocument(current, url))
            co_return;
        s->finishedGeneration = g;
        s->finishedUrl = url;
        const QUrl parsed(url);
        if (parsed.host() == schoolHosts().cas) {
            if (s->phase == Phase::Starting) {
                s->phase = Phase::CasPage;
                s->changed();
            }
            bool form = false;
            try {
                const QString detector = kFormDetector;
                QCoro::Task<QVariant> detecting
                    = s->browser->runJavaScriptReturningResult(detector);
                const QVariant answer = co_await detecting;
                form = answer.typeId() == QMetaType::Bool && answer.toBool();
            } catch (...) {
                warn("looking for the login form");
                s->fail(QStringLiteral("学校页面暂时无法加载，请稍后重试"));
                co_return;
            }
            if (!s->live() || s->generation != g)
                co_return;
            if (form) {
                runDetached(installLogin(s, g, true));
                co_return;
            }
            // A page that shows no form we know (another factor, say) is the user's; it is
            // still looked at while shown, for a form that comes late.
            if (++s->stalled >= s->options.stalledChecks && s->phase != Phase::ManualLogin) {
                s->cancelTimeout();
                s->setPhase(Phase::ManualLogin);
                s->changed();
            }
            std::weak_ptr<State> weak = s;
            s->restartSettle(s->options.recheckDelay, [weak, url, g] {
                if (std::shared_ptr<State> t = weak.lock()) {
                    if (t->finishedGeneration == g)
                        t->finishedGeneration.reset();
                    runDetached(pageFinished(t, url, g));
                }
            });
            co_return;
        }
        const QString path = parsed.path();
        if (path.toLower().contains(u"login_slogin")) {
            s->renewLogin();
            co_return;
        }
        if (!path.startsWith(u"/sso/") && path != u"/cas/login" && path != u"/casLogin") {
            if (s->onLoginForm() || s->phase == Phase::AutomaticLogin)
                s->phase = Phase::Starting;
            s->changed();
            runDetached(complete(s));
        }
    }

    static QCoro::Task<void> installLogin(std::shared_ptr<State> s, int g, bool automatic)
    {
        try {
            QCoro::Task<void> configuring = configureLogin(s, g, automatic);
            co_await configuring;
        } catch (...) {
            warn("installing the login script");
            if (s->live() && s->generation == g)
                s->fail(QStringLiteral("学校登录页暂时没有准备好，请稍后重试"));
        }
    }

    static QCoro::Task<void> configureLogin(std::shared_ptr<State> s, int g, bool automatic)
    {
        TquSession &session = *s->session;
        const bool updatePassword = s->request.mode == TquVisitMode::UpdatePassword;
        QCoro::Task<void> loading = session.loadLogin();
        co_await loading;
        // Whatever the page says: the saved password went in and the form is back, so it must
        // not be tried again until the account freezes.
        if (s->autoLoginTried) {
            QCoro::Task<void> blocking = session.blockAutoLogin();
            co_await blocking;
        }
        bool reserved = false;
        if (automatic && !updatePassword && !s->autoLoginTried) {
            QCoro::Task<bool> reserving = session.reserveAutoLogin();
            reserved = co_await reserving;
        }
        if (!s->live() || s->generation != g)
            co_return;
        const std::shared_ptr<const TquLogin> candidate = session.savedLogin();
        const QString nonce = randomTquId(*s->random);
        s->loginNonce = nonce;
        s->sequence = 0;
        const QString asset = s->options.asset(QStringLiteral("tqu_login.js"));
        QCoro::Task<void> reloading = session.loadLogin();
        co_await reloading;
        if (!s->live() || s->generation != g || s->loginNonce != nonce)
            co_return;
        const std::shared_ptr<const TquLogin> now = session.savedLogin();
        const bool automaticNow = reserved && session.rememberLogin() && !session.blocked()
            && candidate && now && now->username == candidate->username
            && now->password == candidate->password;
        json config {{"nonce", utf8(nonce)},
                     {"remember", session.rememberLogin()},
                     {"auto", automaticNow},
                     {"host", utf8(schoolHosts().cas)}};
        if (automaticNow) {
            config["username"] = utf8(candidate->username);
            config["password"] = utf8(candidate->password);
        }
        const QString script
            = asset + QStringLiteral("\nzhixiuLogin(") + jsonText(config) + QStringLiteral(");");
        QCoro::Task<QVariant> running = s->browser->runJavaScriptReturningResult(script);
        const QVariant result = co_await running;
        if (!s->live() || s->generation != g)
            co_return;
        if (automaticNow && result.typeId() == QMetaType::Bool && result.toBool()) {
            s->typedUsername = candidate->username;
            s->setPhase(Phase::AutomaticLogin);
            s->message.reset();
            s->armTimeout();
        } else {
            s->cancelTimeout();
            if (s->phase != Phase::Verification)
                s->setPhase(Phase::ManualLogin);
            s->message = session.blocked() ? std::optional<QString>(kRejectedText) : std::nullopt;
        }
        s->changed();
    }

    static QCoro::Task<void> receiveLogin(std::shared_ptr<State> s, QString text)
    {
        try {
            if (s->leaving() || !s->loginNonce || text.size() > 2000)
                co_return;
            const std::optional<json> parsed = parseJson(utf8(text));
            if (!parsed || !parsed->is_object())
                co_return;
            const json &m = *parsed;
            const QString nonce = *s->loginNonce;
            const json *sequence = member(m, "sequence");
            if (textMember(m, "nonce", 100) != nonce || !sequence || !sequence->is_number_integer()
                || sequence->get<qint64>() <= s->sequence || sequence->get<qint64>() > 1'000'000)
                co_return;
            const QString current = s->browser->currentUrl().value_or(QString());
            const QUrl url(current);
            if (!s->live() || s->loginNonce != nonce || url.scheme() != u"https"
                || url.host() != schoolHosts().cas || !s->allowed(current)
                || !url.path().startsWith(u"/authserver/login"))
                co_return;
            s->sequence = int(sequence->get<qint64>());
            const QString kind = textMember(m, "kind", 100).value_or(QString());
            TquSession &session = *s->session;
            if (kind == u"credentials") {
                const std::optional<QString> name = textMember(m, "username", 100);
                if (!name)
                    co_return;
                // The name is compared even without "保持登录": another student's login must
                // not replace this account's.
                const std::optional<QString> known = s->knownOwner();
                s->typedUsername = *name;
                s->accountChanged = known && *known != *name;
                const std::optional<QString> secret = textMember(m, "password", 128);
                if (session.rememberLogin() && secret)
                    s->pendingLogin = std::make_shared<const TquLogin>(TquLogin {*name, *secret});
                co_return;
            }
            if (kind == u"submitted") {
                s->signedInHere = true;
                // Only a submitted saved password counts as a try of it.
                if (json_fields::isTrue(m, "automatic"))
                    s->autoLoginTried = true;
                s->armTimeout();
                co_return;
            }
            if (kind == u"rejected") {
                QCoro::Task<void> blocking = session.blockAutoLogin();
                co_await blocking;
            }
            if (s->live() && s->loginNonce == nonce
                && (kind == u"manual" || kind == u"verification" || kind == u"rejected")) {
                s->cancelTimeout();
                s->setPhase(kind == u"verification" ? Phase::Verification : Phase::ManualLogin);
                s->message
                    = kind == u"rejected" ? std::optional<QString>(kRejectedText) : std::nullopt;
                s->changed();
            }
        } catch (...) {
            warn("handling a login message");
        }
    }

    void renewLogin()
    {
        if (!live())
            return;
        if (renewed) {
            cancelTimeout();
            fail(QStringLiteral("学校暂时未能建立教务会话，请稍后重试"));
            return;
        }
        renewed = true;
        // A new academic session may send the flow through its pages once more.
        reopened.clear();
        readNonce.reset();
        cancelTimeout();
        stopCompleting();
        runDetached(browser->loadRequest(activeLoginUrl()));
    }

    // Opens a page the flow asked for; a second time for the same page the site is not doing
    // what it should, and following it again would loop.
    void reopen(const QString &url)
    {
        if (++reopened[url] > 1) {
            cancelTimeout();
            readNonce.reset();
            fail(kUnexpectedPage);
            return;
        }
        stopCompleting();
        runDetached(browser->loadRequest(url));
    }

    // The owner on record of this device's login, if one is known.
    std::optional<QString> knownOwner() const
    {
        if (session->casUsername())
            return session->casUsername();
        if (const std::shared_ptr<const TquLogin> saved = session->savedLogin())
            return saved->username;
        return std::nullopt;
    }

    // Whether the login this visit ends with may be kept as this device's. `shown` is the
    // student the site itself names. An owner that cannot be told never matches a recorded one.
    bool ownerMatches(const std::optional<QString> &shown) const
    {
        if (accountChanged)
            return false;
        const std::optional<QString> known = knownOwner();
        const std::optional<QString> seen = shown ? shown : typedUsername;
        if (known && seen)
            return *known == *seen;
        // Without a login here the session is the one restored from this device.
        if (!signedInHere)
            return true;
        // A first connection has no owner to compare with.
        return !known && !session->sourceId();
    }

    // Records whose login this is (when it was not known) and hands the typed password on to
    // be kept, only for a login whose owner is known.
    void keepOwner(const std::optional<QString> &shown)
    {
        const std::optional<QString> seen = shown ? shown : typedUsername;
        if (!session->casUsername() && seen)
            session->setCasUsername(*seen);
        const std::optional<QString> owner = session->casUsername();
        if (pendingLogin && owner && pendingLogin->username == *owner)
            session->setPendingLogin(pendingLogin);
    }

    static QCoro::Task<void> complete(std::shared_ptr<State> s)
    {
        if (s->phase == Phase::Reading || s->phase == Phase::HandOver || s->leaving())
            co_return;
        const int g = s->generation;
        s->phase = s->site ? Phase::HandOver : Phase::Reading;
        s->message.reset();
        s->changed();
        try {
            if (s->site) {
                QCoro::Task<void> proxy = completeProxy(s);
                co_await proxy;
                co_return;
            }
            const QString current = s->browser->currentUrl().value_or(QString());
            if (!s->live() || s->generation != g)
                co_return;
            if (!s->allowed(current) || QUrl(current).host() != schoolHosts().academicAffairs)
                throw std::runtime_error("not on the academic-affairs site");
            const QString nonce = randomTquId(*s->random);
            s->readNonce = nonce;
            s->armTimeout();
            const bool grades = s->request.mode == TquVisitMode::Grades;
            const QString asset = s->options.asset(grades ? QStringLiteral("tqu_grades.js")
                                                          : QStringLiteral("tqu_timetable.js"));
            if (!s->live() || s->readNonce != nonce)
                co_return;
            const QString calendar
                = s->calendar.is_object() ? jsonText(s->calendar) : QStringLiteral("null");
            const bool timetable = s->request.mode == TquVisitMode::Timetable;
            const QString script = asset + QStringLiteral("\n{const nonce = ")
                + jsonText(json(utf8(nonce))) + QStringLiteral("; ")
                + (grades ? QStringLiteral("zhixiuReadGrades")
                          : QStringLiteral("zhixiuReadTimetable"))
                + QStringLiteral("(nonce, ") + (timetable ? u"true" : u"false")
                + QStringLiteral(", ") + calendar + QStringLiteral(");}");
            QCoro::Task<void> running = s->browser->runJavaScript(script);
            co_await running;
        } catch (...) {
            warn("completing the visit");
            if (!s->live() || s->generation != g)
                co_return;
            s->cancelTimeout();
            s->readNonce.reset();
            s->fail(kConnectFailed);
        }
    }

    static QCoro::Task<void> completeProxy(std::shared_ptr<State> s)
    {
        const int g = s->generation;
        const QString current = s->browser->currentUrl().value_or(QString());
        const QUrl url(current);
        if (!s->live() || s->generation != g)
            co_return;
        if (!url.isValid() || url.host() != s->targetHost())
            co_return;
        TquSession &session = *s->session;
        const bool messages = s->site->key == u"messages";
        const QString entry = https(s->targetHost(), s->site->entryPath);
        if (messages) {
            // The page may have wiped the token from the address after the load finished.
            std::optional<QString> token = tokenIn(url);
            if (!token)
                token = tokenIn(QUrl(s->finishedUrl));
            if (token) {
                const QString value = *token;
                QCoro::Task<void> saving = session.saveMessageSession(value);
                co_await saving;
            }
        } else if (url.path() != QUrl(entry).path()) {
            s->reopen(entry);
            co_return;
        }
        if (!s->live() || s->generation != g)
            co_return;
        if (!s->ownerMatches(std::nullopt)) {
            s->accountChanged = true;
            throw std::runtime_error("another account");
        }
        s->keepOwner(std::nullopt);
        QCoro::Task<void> saving = session.saveBrowser();
        co_await saving;
        s->saved = true;
        const QString cookies = session.businessCookies(s->site->key);
        if (cookies.isEmpty())
            throw std::runtime_error("no business cookies");
        // "source=app" alone is no session of the message platform.
        if (messages && !hasSessionCookie(cookies))
            throw std::runtime_error("no message session");
        TquVisitResult handedOver;
        handedOver.cookies = cookies;
        QCoro::Task<void> leaving = leave(s, std::move(handedOver));
        co_await leaving;
    }

    static QCoro::Task<void> receive(std::shared_ptr<State> s, QString text)
    {
        const std::optional<QString> nonce = s->readNonce;
        if (!nonce || s->leaving() || text.size() > 2'000'000)
            co_return;
        const int g = s->generation;
        try {
            // Ordered: what is uploaded keeps the school's member order.
            const std::optional<json> parsed = parseJson(utf8(text));
            if (!parsed || !parsed->is_object())
                throw std::runtime_error("not an object");
            const json &m = *parsed;
            if (textMember(m, "nonce", 100) != *nonce)
                co_return;
            const QString current = s->browser->currentUrl().value_or(QString());
            if (!s->live() || s->readNonce != nonce || !s->allowed(current)
                || QUrl(current).host() != schoolHosts().academicAffairs)
                co_return;
            if (const json *diagnostic = member(m, "diagnostic");
                diagnostic && diagnostic->is_object()) {
                // Only counts and flags leave the device, whatever the script put in.
                record(diagnosticSummary(*diagnostic));
                if (m.size() == 2)
                    co_return;
            }
            const std::optional<QString> stage = textMember(m, "stage", 100);
            const json *data = member(m, "data");
            json flow {{"event", "school_flow"}};
            flow["stage"] = stage    ? utf8(*stage)
                : member(m, "error") ? std::string("error")
                                     : std::string("result");
            flow["response"] = data && data->is_object() ? diagnosticSummary(*data) : json();
            record(flow);
            if (stage == u"verification") {
                s->cancelTimeout();
                s->setPhase(Phase::Verification);
                s->changed();
                co_return;
            }
            if (stage == u"reading") {
                s->phase = Phase::Reading;
                s->armTimeout();
                s->changed();
                co_return;
            }
            s->readNonce.reset();
            s->cancelTimeout();
            const QString jw = schoolHosts().academicAffairs;
            const TquVisitMode mode = s->request.mode;
            if (mode == TquVisitMode::Grades && json_fields::isTrue(m, "openGrades")) {
                s->reopen(https(
                    jw, QStringLiteral("/cjcx/cjcx_cxDgXscj.html?gnmkdm=N305005&layout=default")));
                co_return;
            }
            if (mode == TquVisitMode::Timetable && json_fields::isTrue(m, "openTimetable")) {
                const json *calendar = member(m, "calendar");
                s->calendar = calendar && calendar->is_object() ? *calendar : json();
                s->reopen(https(
                    jw,
                    QStringLiteral("/kbcx/xskbcx_cxXskbcxIndex.html?gnmkdm=N2151&layout=default")));
                co_return;
            }
            if (const json *error = member(m, "error")) {
                if (error->is_string() && error->get<std::string>() == "login") {
                    s->renewLogin();
                    co_return;
                }
                throw ShownFailure(error->is_string() && error->get<std::string>() == "term"
                                       ? QStringLiteral("暂时无法识别学校当前学期，请稍后重试")
                                       : QStringLiteral("学校暂未返回完整数据，请重试"));
            }
            TquVisitResult result;
            if (reads(s->request)) {
                if (!data || !data->is_object())
                    throw std::runtime_error("no data");
                result.data = *data;
            } else if (!json_fields::isTrue(m, "authenticated")) {
                throw ShownFailure(QString());
            }
            const std::optional<QString> student = textMember(m, "student", 100);
            if (!s->ownerMatches(student)) {
                s->accountChanged = true;
                throw ShownFailure(kAccountChanged);
            }
            TquSession &session = *s->session;
            s->keepOwner(student);
            QCoro::Task<void> saving = session.saveBrowser();
            co_await saving;
            s->saved = true;
            QCoro::Task<void> confirming = session.confirmLogin();
            co_await confirming;
            QCoro::Task<void> leaving = leave(s, std::move(result));
            co_await leaving;
        } catch (const ShownFailure &failure) {
            s->showFailure(g, failure.text());
        } catch (const TquBrowserError &failure) {
            s->showFailure(g, failure.message());
        } catch (...) {
            warn("handling a reading message");
            s->showFailure(g, kConnectFailed);
        }
    }

    void showFailure(int g, const QString &text)
    {
        if (!live() || generation != g)
            return;
        cancelTimeout();
        readNonce.reset();
        stopCompleting();
        message = text;
        changed();
    }

    static QCoro::Task<void> leave(std::shared_ptr<State> s, std::optional<TquVisitResult> result)
    {
        if (s->leaving())
            co_return;
        s->phase = Phase::Leaving;
        s->changed();
        s->leaveSignal->succeed();
        s->loginNonce.reset();
        if (!result || result->retry)
            s->session->setPendingLogin(nullptr);
        s->cancelTimeout();
        s->cancelSettle();
        s->readNonce.reset();
        try {
            QCoro::Task<void> cleaning = cleanBrowser(s);
            co_await cleaning;
        } catch (...) {
            // Each step's failure is logged where it happened; the user may close again.
            s->cleanup.reset();
            s->viewShown = false;
            s->leaveSignal = std::make_shared<SharedOutcome<>>();
            if (s->flow) {
                s->phase = Phase::Starting;
                s->message = QStringLiteral("本地会话清理失败，请重试退出");
                s->changed();
            }
            co_return;
        }
        if (!s->flow)
            co_return;
        s->result = std::move(result);
        s->phase = Phase::Closed;
        s->changed();
        Q_EMIT s->flow->finished();
    }
    QCoro::Task<void> leave(std::optional<TquVisitResult> result)
    {
        return leave(shared_from_this(), std::move(result));
    }

    static QCoro::Task<void> cleanBrowser(std::shared_ptr<State> s)
    {
        if (!s->cleanup) {
            s->cleanup = std::make_shared<SharedOutcome<>>();
            std::shared_ptr<SharedOutcome<>> outcome = s->cleanup;
            TquSession::Action action = [s]() -> QCoro::Task<void> {
                return cleanRun(s);
            };
            runDetached([](TquSession::Action run,
                           std::shared_ptr<SharedOutcome<>> into) -> QCoro::Task<void> {
                try {
                    QCoro::Task<void> queued = TquSession::cleanupBrowser(run);
                    co_await queued;
                    into->succeed();
                } catch (...) {
                    into->fail(std::current_exception());
                }
            }(action, outcome));
        }
        std::shared_ptr<SharedOutcome<>> outcome = s->cleanup;
        QCoro::Task<void> waiting = outcome->wait();
        co_await waiting;
    }

    static QCoro::Task<void> cleanRun(std::shared_ptr<State> s)
    {
        if (s->initializing) {
            std::shared_ptr<SharedOutcome<>> initializing = s->initializing;
            QCoro::Task<void> waiting = initializing->wait();
            co_await waiting;
        }
        if (!s->acquired)
            co_return;
        if (s->phase == Phase::Leaving) {
            s->phase = Phase::Cleaning;
            s->changed();
        }
        // The view leaves the screen before the engine that owns it goes.
        if (s->flow && s->viewShown) {
            s->viewShown = false;
            s->changed();
            QCoro::Task<void> turn = nextTurn();
            co_await turn;
        }
        std::exception_ptr failure;
        try {
            if (s->pageMade) {
                s->abortRequest();
                try {
                    const QString script = QStringLiteral("window.__zhixiuLoginCleanup?.();");
                    QCoro::Task<void> running = s->browser->runJavaScript(script);
                    co_await running;
                } catch (...) {
                    warn("stopping the login script");
                }
                if (!s->saved && s->request.mode != TquVisitMode::UpdatePassword
                    && !s->accountChanged) {
                    try {
                        QCoro::Task<void> saving = s->session->saveBrowser(false);
                        co_await saving;
                    } catch (...) {
                        warn("keeping the login's cookies");
                    }
                }
                const QString timetableChannel = kTimetableChannel;
                QCoro::Task<void> removing = s->browser->removeJavaScriptChannel(timetableChannel);
                co_await removing;
                const QString loginChannel = kLoginChannel;
                QCoro::Task<void> removingLogin = s->browser->removeJavaScriptChannel(loginChannel);
                co_await removingLogin;
                QCoro::Task<void> clearing = s->browser->clearCache();
                co_await clearing;
                QCoro::Task<void> clearingStorage = s->browser->clearLocalStorage();
                co_await clearingStorage;
            }
        } catch (...) {
            warn("emptying the browser");
            failure = std::current_exception();
        }
        try {
            QCoro::Task<void> clearing = TquSession::clearBrowser();
            co_await clearing;
        } catch (...) {
            warn("deleting the browser's cookies");
            if (!failure)
                failure = std::current_exception();
        }
        try {
            QCoro::Task<void> disposing = s->browser->dispose();
            co_await disposing;
        } catch (...) {
            warn("disposing of the browser");
            if (!failure)
                failure = std::current_exception();
        }
        s->acquired = false;
        TquSession::releaseBrowser(s.get());
        if (failure)
            std::rethrow_exception(failure);
    }

    void dispose()
    {
        const bool closed = phase == Phase::Closed;
        if (!leaving())
            phase = Phase::Leaving;
        leaveSignal->succeed();
        pendingLogin.reset();
        loginNonce.reset();
        cancelTimeout();
        cancelSettle();
        readNonce.reset();
        if (!closed) {
            runDetached([](std::shared_ptr<State> s) -> QCoro::Task<void> {
                try {
                    QCoro::Task<void> cleaning = cleanBrowser(s);
                    co_await cleaning;
                } catch (...) {
                    // Logged at the step that failed; there is no screen left to tell.
                }
            }(shared_from_this()));
        }
    }
};

TquBrowserFlow::TquBrowserFlow(std::shared_ptr<TquSession> session,
                               std::shared_ptr<platform::SecureRandom> random,
                               TquVisitRequest request, TquBrowserFlowOptions options,
                               QObject *parent)
    : QObject(parent)
    , m_state(std::make_shared<State>())
{
    State &s = *m_state;
    s.flow = this;
    s.session = std::move(session);
    s.random = std::move(random);
    if (request.mode == TquVisitMode::Service)
        s.site = campusService(request.service);
    s.request = std::move(request);
    if (!options.asset)
        options.asset = tquAsset;
    if (!options.makeController)
        options.makeController = [] {
            return TquBrowserController::create();
        };
    s.options = std::move(options);
    s.timeoutTimer = new QTimer(this);
    s.timeoutTimer->setSingleShot(true);
    s.settleTimer = new QTimer(this);
    s.settleTimer->setSingleShot(true);
    std::weak_ptr<State> weak = m_state;
    connect(s.timeoutTimer, &QTimer::timeout, this, [weak] {
        if (std::shared_ptr<State> t = weak.lock())
            t->timedOut();
    });
}

TquBrowserFlow::~TquBrowserFlow()
{
    m_state->flow = nullptr;
    m_state->dispose();
}

const TquVisitRequest &TquBrowserFlow::request() const
{
    return m_state->request;
}

TquBrowserFlow::Phase TquBrowserFlow::phase() const
{
    return m_state->phase;
}

std::optional<QString> TquBrowserFlow::message() const
{
    return m_state->message;
}

bool TquBrowserFlow::wantsUser() const
{
    return !m_state->request.background || m_state->userNeeded() || m_state->message.has_value();
}

bool TquBrowserFlow::onLoginForm() const
{
    return m_state->onLoginForm();
}

QWidget *TquBrowserFlow::view() const
{
    const State &s = *m_state;
    return s.browser && s.viewShown ? s.browser->view() : nullptr;
}

bool TquBrowserFlow::rememberLogin() const
{
    return m_state->session->rememberLogin();
}

const std::optional<TquVisitResult> &TquBrowserFlow::result() const
{
    return m_state->result;
}

void TquBrowserFlow::start()
{
    if (m_state->initializing || m_state->leaving())
        return;
    m_state->startInitialize();
}

void TquBrowserFlow::retry()
{
    State &s = *m_state;
    if (!s.live())
        return;
    s.renewed = false;
    s.reopened.clear();
    s.message.reset();
    s.changed();
    if (s.viewShown)
        runDetached(s.browser->loadRequest(s.activeLoginUrl()));
    else
        s.startInitialize();
}

void TquBrowserFlow::cancel()
{
    runDetached(m_state->leave(std::nullopt));
}

void TquBrowserFlow::setRememberLogin(bool remember)
{
    runDetached([](std::shared_ptr<State> s, bool remember) -> QCoro::Task<void> {
        try {
            QCoro::Task<void> setting = s->session->setRememberLogin(remember);
            co_await setting;
        } catch (...) {
            warn("changing the remember-login choice");
        }
        s->pendingLogin.reset();
        s->changed();
        if (s->live())
            runDetached(State::installLogin(s, s->generation, false));
    }(m_state, remember));
}

} // namespace zhixiu::campus
