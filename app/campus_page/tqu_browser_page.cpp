#include "campus_page/tqu_browser_page.h"

#include "campus/school_sites.h"
#include "campus/tqu_assets.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_session.h"
#include "service/beta_diagnostics.h"
#include "service/detached_task.h"
#include "service/shared_outcome.h"
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/labels.h"
#include "ui/switch_row.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace zhixiu::campus {

namespace {

const QString kTimetableChannel = QStringLiteral("ZhixiuTimetable");
const QString kLoginChannel = QStringLiteral("ZhixiuLogin");
const QString kBlockedText = QStringLiteral("已阻止离开学校认证与教务站点");
const QString kRejectedText = QStringLiteral("学校没有接受已保存的密码，请确认后重新登录");
const QString kConnectFailed = QStringLiteral("学校连接失败，请重试");
const QString kUnexpectedPage = QStringLiteral("学校页面没有按预期打开，请稍后重试");
const QString kAccountChanged = QStringLiteral("学校账号已变化，请先退出棠大登录，再连接新账号");

const QString kFormDetector = QStringLiteral(
    "Array.from(document.querySelectorAll('input[type=\"password\"], input[name=\"captcha\"], "
    "#captcha, #pwdLoginSpan, .geetest_panel, .geetest_window')).some(e => "
    "e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')");
const QString kErrorDetector = QStringLiteral(
    "Array.from(document.querySelectorAll('.login-main #formErrorTip, .login-main #showErrorTip, "
    ".login-error')).some(e => e.getClientRects().length > 0 && "
    "/账号|用户名|密码|冻结|锁定|认证失败/.test(e.textContent || '') && "
    "/错误|不正确|失败|冻结|锁定|无效|次数/.test(e.textContent || ''))");

// The thrown failure of a step whose text goes to the user as it is.
class ShownFailure : public std::runtime_error
{
public:
    explicit ShownFailure(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
    QString text() const { return QString::fromStdString(what()); }
};

struct ServiceSite
{
    QString host;
    QString entry;
    QString loginUrl;
};

std::optional<ServiceSite> serviceSite(const std::optional<QString> &key)
{
    if (!key)
        return std::nullopt;
    const SchoolHosts &hosts = schoolHosts();
    if (*key == u"study_status")
        return ServiceSite {
            hosts.academicAffairs,
            QStringLiteral("/xsxy/xsxyqk_cxXsxyqkIndex.html?gnmkdm=N105515&layout=default"),
            QStringLiteral("/sso/jznewsixlogin")};
    if (*key == u"messages")
        return ServiceSite {hosts.messagePlatform, QStringLiteral("/pc/"),
                            QStringLiteral("/cas/login")};
    if (*key == u"empty_classroom")
        return ServiceSite {hosts.portal, QStringLiteral("/pc/toEmptyRoom"),
                            QStringLiteral("/casLogin")};
    return std::nullopt;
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

QString jsonText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

nlohmann::ordered_json toJson(const QJsonObject &object)
{
    return nlohmann::ordered_json::parse(
        QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
}

void record(const nlohmann::ordered_json &entry)
{
    if (BetaDiagnostics *diagnostics = BetaDiagnostics::current())
        diagnostics->record(entry);
}

// Resumes on a later turn of the event loop, after the widgets had their frame.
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

} // namespace

struct TquBrowserPage::State : std::enable_shared_from_this<State>
{
    QPointer<TquBrowserPage> page;
    Parameters p;
    TquBrowserPageOptions options;
    std::shared_ptr<TquBrowserController> browser;
    std::optional<ServiceSite> site;
    QString loginUrl;

    std::shared_ptr<SharedOutcome<>> initializing;
    bool acquired = false;
    bool viewShown = false;
    bool manualLogin = false;
    bool verification = false;
    std::optional<QString> message;
    int generation = 0;
    std::optional<int> finishedGeneration;
    bool completing = false;
    bool renewed = false;
    bool leaving = false;
    bool closed = false;
    std::shared_ptr<SharedOutcome<>> leaveSignal = std::make_shared<SharedOutcome<>>();
    std::shared_ptr<SharedOutcome<>> cleanup;
    std::optional<QString> loginNonce;
    int sequence = 0;
    bool autoLoginTried = false;
    std::shared_ptr<const TquLogin> pendingLogin;
    // The CAS user name typed in this screen (never the password).
    std::optional<QString> typedUsername;
    bool accountChanged = false;
    bool saved = false;
    std::optional<QString> readNonce;
    std::optional<QJsonObject> calendar;
    // Re-checks of a CAS page without a form, in this generation.
    int stalled = 0;
    // Pages opened again on a script's or the service's request, since the last retry.
    int reopened = 0;
    // The address the last handled load finished on (a page may strip it later).
    QString finishedUrl;

    QPointer<QTimer> timeoutTimer;
    QPointer<QTimer> settleTimer;

    bool live() const { return page && !leaving; }
    void changed()
    {
        if (page)
            page->rebuild();
    }

    QString activeLoginUrl() const
    {
        return site ? casLoginUrl(https(site->host, site->loginUrl)) : loginUrl;
    }
    QString targetHost() const { return site ? site->host : schoolHosts().academicAffairs; }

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
        } catch (...) { }
    }

    void fail(const QString &text)
    {
        if (!live())
            return;
        record({{"event", "school_failure"}});
        if (!p.onResult || manualLogin || verification) {
            completing = false;
            message = text;
            changed();
            return;
        }
        QVariantMap retry {{QStringLiteral("retry"), true}};
        runDetached(leave(QVariant(retry)));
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
                fail(QStringLiteral("无法打开学校登录页，请稍后重试"));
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
            s->fail(QStringLiteral("无法打开学校登录页，请稍后重试"));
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
            if (s->p.onResult)
                runDetached(makeWay(weak, TquSession::browserWanted(s.get())));
        }
        std::function<void()> created = [s] {
            if (s->live()) {
                s->viewShown = true;
                s->changed();
            }
        };
        std::shared_ptr<SharedOutcome<>> leave = s->leaveSignal;
        QCoro::Task<void> starting = s->browser->initialize(leave, created);
        co_await starting;
        if (!s->live())
            co_return;
        QCoro::Task<void> loading = s->p.session->load();
        co_await loading;
        if (!s->live())
            co_return;
        QCoro::Task<void> restoring = s->p.session->restoreBrowser(s->p.updatePassword);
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
        if (!s->site && !s->p.updatePassword && (s->p.timetable || s->p.grades)
            && !s->p.session->cookies().isEmpty())
            start
                = https(schoolHosts().academicAffairs, QStringLiteral("/xtgl/index_initMenu.html"));
        QCoro::Task<void> opening = s->browser->loadRequest(start);
        co_await opening;
        if (s->page) {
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
        } catch (...) {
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
                if (mainFrame && QUrl(url).host() != schoolHosts().cas && s->manualLogin) {
                    s->manualLogin = false;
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
            s->completing = false;
            if (s->live()) {
                s->verification = false;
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
            if (!s || !mainFrame || !s->page)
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
            bool form = false;
            try {
                const QString detector = kFormDetector;
                QCoro::Task<QVariant> detecting
                    = s->browser->runJavaScriptReturningResult(detector);
                const QVariant answer = co_await detecting;
                form = answer.typeId() == QMetaType::Bool && answer.toBool();
            } catch (...) {
                s->fail(QStringLiteral("学校页面暂时无法加载，请稍后重试"));
                co_return;
            }
            if (!s->live() || s->generation != g)
                co_return;
            if (form) {
                runDetached(installLogin(s, g, true));
                co_return;
            }
            // A page that never shows a form we know (another factor, say) is the user's.
            if (++s->stalled >= s->options.stalledChecks && !s->manualLogin) {
                s->cancelTimeout();
                s->manualLogin = true;
                s->changed();
                co_return;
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
            s->manualLogin = false;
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
            if (s->live() && s->generation == g)
                s->fail(QStringLiteral("学校登录页暂时没有准备好，请稍后重试"));
        }
    }

    static QCoro::Task<void> configureLogin(std::shared_ptr<State> s, int g, bool automatic)
    {
        TquSession &session = *s->p.session;
        QCoro::Task<void> loading = session.loadLogin();
        co_await loading;
        // Whatever the page says: an automatic try that ends on the form again failed, and the
        // saved password must not be tried until the account freezes.
        if (s->autoLoginTried) {
            QCoro::Task<void> blocking = session.blockAutoLogin();
            co_await blocking;
        }
        bool reserved = false;
        if (automatic && !s->p.updatePassword && !s->autoLoginTried) {
            QCoro::Task<bool> reserving = session.reserveAutoLogin();
            reserved = co_await reserving;
        }
        if (!s->live() || s->generation != g)
            co_return;
        const std::shared_ptr<const TquLogin> candidate = session.savedLogin();
        if (reserved)
            s->autoLoginTried = true;
        const QString nonce = randomTquId(*s->p.random);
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
        QJsonObject config {{QStringLiteral("nonce"), nonce},
                            {QStringLiteral("remember"), session.rememberLogin()},
                            {QStringLiteral("auto"), automaticNow},
                            {QStringLiteral("host"), schoolHosts().cas}};
        if (automaticNow) {
            s->typedUsername = candidate->username;
            config.insert(QStringLiteral("username"), candidate->username);
            config.insert(QStringLiteral("password"), candidate->password);
        }
        const QString script
            = asset + QStringLiteral("\nzhixiuLogin(") + jsonText(config) + QStringLiteral(");");
        QCoro::Task<QVariant> running = s->browser->runJavaScriptReturningResult(script);
        const QVariant result = co_await running;
        if (!s->live() || s->generation != g)
            co_return;
        if (automaticNow && result.typeId() == QMetaType::Bool && result.toBool()) {
            s->manualLogin = false;
            s->message.reset();
            s->armTimeout();
        } else {
            s->cancelTimeout();
            s->manualLogin = true;
            s->message = session.blocked() ? std::optional<QString>(kRejectedText) : std::nullopt;
        }
        s->changed();
    }

    static QCoro::Task<void> receiveLogin(std::shared_ptr<State> s, QString text)
    {
        try {
            if (s->leaving || !s->loginNonce || text.size() > 2000)
                co_return;
            const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
            if (!document.isObject())
                co_return;
            const QJsonObject m = document.object();
            const QString nonce = *s->loginNonce;
            const QJsonValue sequence = m.value(QStringLiteral("sequence"));
            if (m.value(QStringLiteral("nonce")).toString() != nonce || !sequence.isDouble()
                || sequence.toDouble() != double(qint64(sequence.toDouble()))
                || sequence.toDouble() <= s->sequence)
                co_return;
            const QString current = s->browser->currentUrl().value_or(QString());
            const QUrl url(current);
            if (!s->live() || s->loginNonce != nonce || url.scheme() != u"https"
                || url.host() != schoolHosts().cas || !s->allowed(current)
                || !url.path().startsWith(u"/authserver/login"))
                co_return;
            s->sequence = int(sequence.toDouble());
            const QString kind = m.value(QStringLiteral("kind")).toString();
            TquSession &session = *s->p.session;
            if (kind == u"credentials") {
                const QJsonValue username = m.value(QStringLiteral("username"));
                if (!username.isString())
                    co_return;
                const QString name = username.toString();
                if (name.isEmpty() || name.size() > 100)
                    co_return;
                // The name is compared even without "保持登录": another student's login must
                // not replace this account's.
                const std::shared_ptr<const TquLogin> saved = session.savedLogin();
                const std::optional<QString> known = session.casUsername() ? session.casUsername()
                    : saved ? std::optional<QString>(saved->username)
                            : std::nullopt;
                s->typedUsername = name;
                s->accountChanged = known && *known != name;
                const QJsonValue password = m.value(QStringLiteral("password"));
                const QString secret = password.toString();
                if (session.rememberLogin() && password.isString() && !secret.isEmpty()
                    && secret.size() <= 128)
                    s->pendingLogin = std::make_shared<const TquLogin>(TquLogin {name, secret});
                co_return;
            }
            if (kind == u"submitted") {
                s->armTimeout();
                co_return;
            }
            if (s->live() && s->loginNonce == nonce
                && (kind == u"manual" || kind == u"verification")) {
                s->cancelTimeout();
                s->manualLogin = true;
                s->verification = kind == u"verification";
                s->message.reset();
                s->changed();
            }
        } catch (...) { }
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
        readNonce.reset();
        cancelTimeout();
        completing = false;
        runDetached(browser->loadRequest(activeLoginUrl()));
    }

    // Opens a page the flow asked for; a second time in one run the site is not doing what it
    // should, and following it again would loop.
    void reopen(const QString &url)
    {
        if (++reopened > 1) {
            cancelTimeout();
            readNonce.reset();
            fail(kUnexpectedPage);
            return;
        }
        completing = false;
        runDetached(browser->loadRequest(url));
    }

    static QCoro::Task<void> complete(std::shared_ptr<State> s)
    {
        if (s->completing || s->leaving)
            co_return;
        const int g = s->generation;
        s->completing = true;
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
            const QString nonce = randomTquId(*s->p.random);
            s->readNonce = nonce;
            s->armTimeout();
            const QString asset = s->options.asset(
                s->p.grades ? QStringLiteral("tqu_grades.js") : QStringLiteral("tqu_timetable.js"));
            if (!s->live() || s->readNonce != nonce)
                co_return;
            const QString calendar = s->calendar
                ? QString::fromUtf8(QJsonDocument(*s->calendar).toJson(QJsonDocument::Compact))
                : QStringLiteral("null");
            const QString script = asset + QStringLiteral("\n{const nonce = ") + jsonString(nonce)
                + QStringLiteral("; ")
                + (s->p.grades ? QStringLiteral("zhixiuReadGrades")
                               : QStringLiteral("zhixiuReadTimetable"))
                + QStringLiteral("(nonce, ") + (s->p.timetable ? u"true" : u"false")
                + QStringLiteral(", ") + calendar + QStringLiteral(");}");
            QCoro::Task<void> running = s->browser->runJavaScript(script);
            co_await running;
        } catch (...) {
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
        if (!url.isValid() || url.host() != s->site->host)
            co_return;
        TquSession &session = *s->p.session;
        if (*s->p.service == u"messages") {
            // The page may have wiped the token from the address after the load finished.
            std::optional<QString> token = tokenIn(url);
            if (!token)
                token = tokenIn(QUrl(s->finishedUrl));
            if (token) {
                const QString value = *token;
                QCoro::Task<void> saving = session.saveMessageSession(value);
                co_await saving;
            }
        } else if (url.path() != QUrl(https(s->site->host, s->site->entry)).path()) {
            s->reopen(https(s->site->host, s->site->entry));
            co_return;
        }
        if (!s->live() || s->generation != g)
            co_return;
        if (s->accountChanged)
            throw std::runtime_error("another account");
        s->keepCasUsername();
        QCoro::Task<void> saving = session.saveBrowser();
        co_await saving;
        s->saved = true;
        const QString cookies = session.businessCookies(*s->p.service);
        if (cookies.isEmpty())
            throw std::runtime_error("no business cookies");
        // "source=app" alone is no session of the message platform.
        if (*s->p.service == u"messages" && !hasSessionCookie(cookies))
            throw std::runtime_error("no message session");
        if (s->pendingLogin)
            session.setPendingLogin(s->pendingLogin);
        const QVariantMap result {{QStringLiteral("cookies"), cookies}};
        QCoro::Task<void> leaving = leave(s, QVariant(result));
        co_await leaving;
    }

    static QCoro::Task<void> receive(std::shared_ptr<State> s, QString text)
    {
        const std::optional<QString> nonce = s->readNonce;
        if (!nonce || s->leaving || text.size() > 2'000'000)
            co_return;
        const int g = s->generation;
        try {
            const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
            if (!document.isObject())
                throw std::runtime_error("not an object");
            const QJsonObject m = document.object();
            if (m.value(QStringLiteral("nonce")).toString() != *nonce)
                co_return;
            const QString current = s->browser->currentUrl().value_or(QString());
            if (!s->live() || s->readNonce != nonce || !s->allowed(current)
                || QUrl(current).host() != schoolHosts().academicAffairs)
                co_return;
            const QJsonValue diagnostic = m.value(QStringLiteral("diagnostic"));
            if (diagnostic.isObject()) {
                // Only counts and flags leave the device, whatever the script put in.
                record(diagnosticSummary(toJson(diagnostic.toObject())));
                if (m.size() == 2)
                    co_return;
            }
            const QString stage = m.value(QStringLiteral("stage")).toString();
            nlohmann::ordered_json flow {{"event", "school_flow"}};
            flow["stage"] = m.contains(QStringLiteral("stage")) ? stage.toStdString()
                : m.contains(QStringLiteral("error"))           ? std::string("error")
                                                                : std::string("result");
            const QJsonObject data = m.value(QStringLiteral("data")).toObject();
            flow["response"] = m.value(QStringLiteral("data")).isObject()
                ? diagnosticSummary(toJson(data))
                : nlohmann::ordered_json();
            record(flow);
            if (stage == u"verification") {
                s->cancelTimeout();
                s->verification = true;
                s->changed();
                co_return;
            }
            if (stage == u"reading") {
                s->verification = false;
                s->armTimeout();
                s->changed();
                co_return;
            }
            s->readNonce.reset();
            s->cancelTimeout();
            const QString jw = schoolHosts().academicAffairs;
            if (s->p.grades && m.value(QStringLiteral("openGrades")).toBool()) {
                s->reopen(https(
                    jw, QStringLiteral("/cjcx/cjcx_cxDgXscj.html?gnmkdm=N305005&layout=default")));
                co_return;
            }
            if (s->p.timetable && m.value(QStringLiteral("openTimetable")).toBool()) {
                const QJsonValue calendar = m.value(QStringLiteral("calendar"));
                s->calendar
                    = calendar.isObject() ? std::optional(calendar.toObject()) : std::nullopt;
                s->reopen(https(
                    jw,
                    QStringLiteral("/kbcx/xskbcx_cxXskbcxIndex.html?gnmkdm=N2151&layout=default")));
                co_return;
            }
            const QJsonValue error = m.value(QStringLiteral("error"));
            if (error.toString() == u"login") {
                s->renewLogin();
                co_return;
            }
            if (!error.isUndefined())
                throw ShownFailure(error.toString() == u"term"
                                       ? QStringLiteral("暂时无法识别学校当前学期，请稍后重试")
                                       : QStringLiteral("学校暂未返回完整数据，请重试"));
            QVariant result;
            if (s->p.timetable || s->p.grades) {
                if (!m.value(QStringLiteral("data")).isObject())
                    throw std::runtime_error("no data");
                result = data.toVariantMap();
            } else {
                if (m.value(QStringLiteral("authenticated")) != QJsonValue(true))
                    throw ShownFailure(QString());
                result = true;
            }
            if (s->accountChanged)
                throw ShownFailure(kAccountChanged);
            TquSession &session = *s->p.session;
            s->keepCasUsername();
            QCoro::Task<void> saving = session.saveBrowser();
            co_await saving;
            s->saved = true;
            if (s->pendingLogin)
                session.setPendingLogin(s->pendingLogin);
            QCoro::Task<void> confirming = session.confirmLogin();
            co_await confirming;
            QCoro::Task<void> leaving = leave(s, result);
            co_await leaving;
        } catch (const ShownFailure &failure) {
            s->showFailure(g, failure.text());
        } catch (const TquBrowserError &failure) {
            s->showFailure(g, failure.message());
        } catch (...) {
            s->showFailure(g, kConnectFailed);
        }
    }

    // The established login remembers whose it is, for the next screen's comparison.
    void keepCasUsername()
    {
        if (typedUsername && !p.session->casUsername())
            p.session->setCasUsername(*typedUsername);
    }

    void showFailure(int g, const QString &text)
    {
        if (!live() || generation != g)
            return;
        cancelTimeout();
        readNonce.reset();
        completing = false;
        message = text;
        changed();
    }

    static QCoro::Task<void> leave(std::shared_ptr<State> s, std::optional<QVariant> result)
    {
        if (s->leaving)
            co_return;
        s->leaving = true;
        s->leaveSignal->succeed();
        s->loginNonce.reset();
        const bool retry = result && result->toMap().value(QStringLiteral("retry")).toBool();
        if (!result || retry)
            s->p.session->setPendingLogin(nullptr);
        s->cancelTimeout();
        s->cancelSettle();
        s->readNonce.reset();
        try {
            QCoro::Task<void> cleaning = cleanBrowser(s);
            co_await cleaning;
        } catch (...) {
            s->cleanup.reset();
            s->leaving = false;
            s->viewShown = false;
            s->leaveSignal = std::make_shared<SharedOutcome<>>();
            if (s->page) {
                s->completing = false;
                s->message = QStringLiteral("本地会话清理失败，请重试退出");
                s->changed();
            }
            co_return;
        }
        if (!s->page)
            co_return;
        s->closed = true;
        if (s->p.onResult) {
            s->p.onResult(result);
            co_return;
        }
        QPointer<TquBrowserPage> page = s->page;
        QTimer::singleShot(0, page, [page, result] {
            if (!page)
                return;
            if (result)
                page->finish(*result);
            else
                page->close();
        });
    }
    QCoro::Task<void> leave(std::optional<QVariant> result)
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
        if (s->page && s->viewShown) {
            s->viewShown = false;
            s->changed();
            QCoro::Task<void> turn = nextTurn();
            co_await turn;
        }
        std::exception_ptr failure;
        try {
            if (s->browser->view()) {
                s->abortRequest();
                try {
                    const QString script = QStringLiteral("window.__zhixiuLoginCleanup?.();");
                    QCoro::Task<void> running = s->browser->runJavaScript(script);
                    co_await running;
                } catch (...) { }
                if (!s->saved && !s->p.updatePassword && !s->accountChanged) {
                    try {
                        QCoro::Task<void> saving = s->p.session->saveBrowser(false);
                        co_await saving;
                    } catch (...) { }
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
            failure = std::current_exception();
        }
        try {
            QCoro::Task<void> clearing = TquSession::clearBrowser();
            co_await clearing;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        try {
            // The view goes with the engine: out of the screen's tree first.
            if (QWidget *view = s->browser->view()) {
                view->hide();
                view->setParent(nullptr);
            }
            QCoro::Task<void> disposing = s->browser->dispose();
            co_await disposing;
        } catch (...) {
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
        leaving = true;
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
                } catch (...) { }
            }(shared_from_this()));
        }
    }

    // Widgets of the screen.
    QPointer<QWidget> verificationRow;
    QPointer<QWidget> manualRow;
    QPointer<ui::SwitchRow> rememberRow;
    QPointer<QWidget> messageRow;
    QPointer<QLabel> messageLabel;
    QPointer<QWidget> viewArea;
    QPointer<QStackedLayout> viewStack;
    QPointer<QWidget> progressPanel;
    QPointer<QProgressBar> spinner;
    QPointer<QLabel> progressLabel;
};

namespace {

QString titleFor(const TquBrowserPage::Parameters &p)
{
    if (p.service)
        return QStringLiteral("连接校园功能");
    if (p.grades)
        return QStringLiteral("同步成绩与学分");
    if (p.timetable)
        return QStringLiteral("同步课表");
    return QStringLiteral("棠青大学统一身份认证");
}

QString progressFor(const TquBrowserPage::Parameters &p)
{
    if (p.grades)
        return QStringLiteral("正在同步全部已公布成绩与学分…");
    if (p.timetable)
        return QStringLiteral("正在同步当前学期全部课表…");
    return QStringLiteral("正在验证登录…");
}

QWidget *twoLineRow(const QString &title, const QString &line, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QVBoxLayout(row);
    QLabel *heading = ui::plainLabel(title, row, ui::TextRole::TitleMedium);
    layout->addWidget(heading);
    layout->addWidget(ui::plainLabel(line, row));
    return row;
}

} // namespace

TquBrowserPage::TquBrowserPage(Parameters parameters, TquBrowserPageOptions options,
                               QWidget *parent)
    : ui::Page(titleFor(parameters), parent)
    , m_state(std::make_shared<State>())
{
    State &s = *m_state;
    s.page = this;
    s.site = serviceSite(parameters.service);
    s.p = std::move(parameters);
    if (!options.asset)
        options.asset = tquAsset;
    if (!options.makeController)
        options.makeController = [] {
            return TquBrowserController::create();
        };
    s.options = std::move(options);
    s.loginUrl
        = casLoginUrl(https(schoolHosts().academicAffairs, QStringLiteral("/sso/jznewsixlogin")));
    s.timeoutTimer = new QTimer(this);
    s.timeoutTimer->setSingleShot(true);
    s.settleTimer = new QTimer(this);
    s.settleTimer->setSingleShot(true);
    std::weak_ptr<State> weak = m_state;
    connect(s.timeoutTimer, &QTimer::timeout, this, [weak] {
        if (std::shared_ptr<State> t = weak.lock())
            t->timedOut();
    });

    if (s.p.onResult) {
        QToolButton *close = ui::makeIconButton(ui::Icon::Close, QStringLiteral("取消验证"), this);
        close->setObjectName(QStringLiteral("campus-cancel"));
        connect(close, &QToolButton::clicked, this, [weak] {
            if (std::shared_ptr<State> t = weak.lock())
                runDetached(t->leave(std::nullopt));
        });
        appBar()->setLeading(close);
    }
    // Back closes only after the cleanup; before that it cancels.
    setPopGuard([weak]() -> QCoro::Task<bool> {
        std::shared_ptr<State> t = weak.lock();
        if (!t || t->closed)
            return []() -> QCoro::Task<bool> {
                co_return true;
            }();
        runDetached(t->leave(std::nullopt));
        return []() -> QCoro::Task<bool> {
            co_return false;
        }();
    });

    s.verificationRow = twoLineRow(QStringLiteral("请完成学校验证码"),
                                   QStringLiteral("验证一下就好，完成后我们会自动继续"), this);
    s.verificationRow->setObjectName(QStringLiteral("campus-verification"));
    body()->addWidget(s.verificationRow);

    s.manualRow = new QWidget(this);
    s.manualRow->setObjectName(QStringLiteral("campus-manual"));
    auto *manualLayout = new QVBoxLayout(s.manualRow);
    manualLayout->setContentsMargins(0, 0, 0, 0);
    manualLayout->addWidget(twoLineRow(
        QStringLiteral("请在学校页面完成登录"),
        QStringLiteral("密码和验证码只在本设备输入，登录后我们会自动继续"), s.manualRow));
    s.rememberRow
        = new ui::SwitchRow(QStringLiteral("保持登录"),
                            QStringLiteral("密码只加密保存在本设备，关闭后删除"), s.manualRow);
    s.rememberRow->setObjectName(QStringLiteral("campus-remember"));
    manualLayout->addWidget(s.rememberRow);
    connect(s.rememberRow->toggle(), &QAbstractButton::clicked, this, [weak](bool value) {
        std::shared_ptr<State> t = weak.lock();
        if (!t)
            return;
        runDetached([](std::shared_ptr<State> s, bool remember) -> QCoro::Task<void> {
            try {
                QCoro::Task<void> setting = s->p.session->setRememberLogin(remember);
                co_await setting;
            } catch (...) { }
            s->pendingLogin.reset();
            s->changed();
            if (s->live())
                runDetached(State::installLogin(s, s->generation, false));
        }(t, value));
    });
    body()->addWidget(s.manualRow);

    s.messageRow = new QWidget(this);
    auto *messageLayout = new QHBoxLayout(s.messageRow);
    s.messageLabel = ui::plainLabel(QString(), s.messageRow);
    s.messageLabel->setObjectName(QStringLiteral("campus-message"));
    s.messageLabel->setWordWrap(true);
    messageLayout->addWidget(s.messageLabel, 1);
    QPushButton *retry
        = ui::makeButton(ui::ButtonVariant::Tonal, QStringLiteral("重试"), s.messageRow);
    retry->setObjectName(QStringLiteral("campus-retry"));
    connect(retry, &QPushButton::clicked, this, [weak] {
        std::shared_ptr<State> t = weak.lock();
        if (!t || !t->live())
            return;
        t->renewed = false;
        t->reopened = 0;
        t->message.reset();
        t->changed();
        if (t->viewShown)
            runDetached(t->browser->loadRequest(t->activeLoginUrl()));
        else
            t->startInitialize();
    });
    messageLayout->addWidget(retry);
    body()->addWidget(s.messageRow);

    // The view stays shown under the progress panel: a hidden page stops its timers and layout.
    s.viewArea = new QWidget(this);
    s.viewStack = new QStackedLayout(s.viewArea);
    s.viewStack->setStackingMode(QStackedLayout::StackAll);
    s.progressPanel = new QWidget(s.viewArea);
    s.progressPanel->setAutoFillBackground(true);
    auto *progressLayout = new QVBoxLayout(s.progressPanel);
    progressLayout->addStretch();
    s.spinner = new QProgressBar(s.progressPanel);
    s.spinner->setRange(0, 0);
    s.spinner->setTextVisible(false);
    s.spinner->setMaximumWidth(160);
    s.spinner->setAccessibleName(progressFor(s.p));
    progressLayout->addWidget(s.spinner, 0, Qt::AlignHCenter);
    s.progressLabel = ui::plainLabel(QString(), s.progressPanel);
    s.progressLabel->setObjectName(QStringLiteral("campus-progress"));
    progressLayout->addWidget(s.progressLabel, 0, Qt::AlignHCenter);
    progressLayout->addStretch();
    s.viewStack->addWidget(s.progressPanel);
    body()->addWidget(s.viewArea, 1);
    rebuild();
}

TquBrowserPage::~TquBrowserPage()
{
    // The engine owns its view; it must not die with this widget.
    if (m_state->browser) {
        if (QWidget *view = m_state->browser->view(); view && isAncestorOf(view)) {
            view->hide();
            view->setParent(nullptr);
        }
    }
    m_state->page = nullptr;
    m_state->dispose();
}

void TquBrowserPage::showEvent(QShowEvent *event)
{
    ui::Page::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    m_state->startInitialize();
}

bool TquBrowserPage::wantsUser() const
{
    return m_wantsUser;
}

void TquBrowserPage::rebuild()
{
    State &s = *m_state;
    const bool userNeeded = s.manualLogin || s.verification;
    const bool wanted = !s.p.onResult || userNeeded || s.message.has_value();
    setAttribute(Qt::WA_TransparentForMouseEvents, !wanted);
    if (wanted != m_wantsUser) {
        m_wantsUser = wanted;
        Q_EMIT wantsUserChanged(wanted);
    }
    s.verificationRow->setVisible(s.verification);
    s.manualRow->setVisible(s.manualLogin);
    {
        const QSignalBlocker blocker(s.rememberRow->toggle());
        s.rememberRow->toggle()->setChecked(s.p.session->rememberLogin());
    }
    s.messageRow->setVisible(s.message.has_value());
    if (s.message && s.messageLabel->text() != *s.message) {
        s.messageLabel->setText(*s.message);
        s.messageLabel->setAccessibleName(*s.message);
    }
    s.spinner->setVisible(!s.message);
    s.progressLabel->setText(s.message ? QStringLiteral("暂未完成") : progressFor(s.p));
    QWidget *view = s.browser ? s.browser->view() : nullptr;
    if (view && s.viewShown && s.viewStack->indexOf(view) < 0) {
        s.viewStack->addWidget(view);
        view->show();
    }
    if (view && !s.viewShown && s.viewStack->indexOf(view) >= 0) {
        s.viewStack->removeWidget(view);
        view->hide();
        view->setParent(nullptr);
    }
    QWidget *front = view && s.viewShown && userNeeded ? view : s.progressPanel.data();
    s.viewStack->setCurrentWidget(front);
    front->raise();
    s.progressPanel->setVisible(front == s.progressPanel);
    if (view && s.viewShown) {
        view->setFocusPolicy(userNeeded ? Qt::StrongFocus : Qt::NoFocus);
        view->setAttribute(Qt::WA_TransparentForMouseEvents, !userNeeded);
    }
}

} // namespace zhixiu::campus
