#include "campus/tqu_browser_controller.h"

#include "campus/log.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_folder.h"
#include "service/detached_task.h"
#include "service/errors.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <vector>

namespace zhixiu::campus {

namespace {

TquBrowserController *activeController = nullptr;

QString urlText(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

// Ends when any of `outcomes` settles (true) or when `limit` passes first (false).
QCoro::Task<bool> firstOf(std::vector<std::shared_ptr<SharedOutcome<>>> outcomes,
                          std::chrono::milliseconds limit)
{
    auto woken = std::make_shared<SharedOutcome<>>();
    for (const std::shared_ptr<SharedOutcome<>> &outcome : outcomes)
        outcome->whenSettled([woken] { woken->succeed(); });
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [woken, &timedOut] {
        timedOut = !woken->settled();
        woken->succeed();
    });
    timer.start(limit);
    QCoro::Task<void> waiting = woken->wait();
    co_await waiting;
    co_return !timedOut;
}

} // namespace

struct TquBrowserController::State
{
    TquBrowserController *owner = nullptr;
    TquBrowserOptions options;
    std::unique_ptr<TquWebEngine> engine;
    std::unique_ptr<TquBrowserFolder> folder;
    bool started = false;
    bool created = false;
    std::shared_ptr<SharedOutcome<>> createdSignal = std::make_shared<SharedOutcome<>>();
    std::shared_ptr<SharedOutcome<>> disposedSignal = std::make_shared<SharedOutcome<>>();
    std::shared_ptr<SharedOutcome<>> cookieChange = std::make_shared<SharedOutcome<>>();
    std::optional<TquNavigationDelegate> delegate;
    QHash<QString, std::function<void(QString)>> channels;

    void requirePage() const
    {
        if (!engine || !created)
            throw TquBrowserUnavailable();
    }

    bool decide(const QString &url, bool mainFrame) const
    {
        return delegate && delegate->onDecide && delegate->onDecide(url, mainFrame);
    }

    // Stops the engine and lets it go (it deletes its view and page before its profile), then
    // the folder; the first failure of the engine's teardown is handed back.
    std::exception_ptr tearDown()
    {
        channels.clear();
        if (activeController == owner && owner)
            activeController = nullptr;
        std::exception_ptr failure;
        try {
            if (engine && created)
                engine->stop();
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            engine.reset();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        created = false;
        started = false;
        if (folder) {
            folder->remove();
            folder.reset();
        }
        disposedSignal->succeed();
        return failure;
    }
};

TquBrowserController::TquBrowserController(std::unique_ptr<TquWebEngine> engine,
                                           TquBrowserOptions options)
    : m_state(std::make_shared<State>())
{
    m_state->owner = this;
    m_state->engine = std::move(engine);
    if (options.tempDirectory.isEmpty())
        options.tempDirectory = QDir::tempPath();
    m_state->options = std::move(options);
}

TquBrowserController::~TquBrowserController()
{
    // Nobody is left to hear about a failed teardown.
    if (const std::exception_ptr failure = m_state->tearDown()) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            qCWarning(lcCampus) << "campus browser teardown failed:" << currentErrorKind();
        }
    }
    m_state->owner = nullptr;
}

TquBrowserController *TquBrowserController::active()
{
    return activeController;
}

TquWebEngine *TquBrowserController::engine() const
{
    return m_state->engine.get();
}

QCoro::Task<void> TquBrowserController::initialize(std::shared_ptr<SharedOutcome<>> leave,
                                                   std::function<void()> onCreated)
{
    std::shared_ptr<State> state = m_state;
    if (state->created)
        co_return;
    if (!leave)
        leave = std::make_shared<SharedOutcome<>>();
    if (!state->engine)
        throw TquBrowserUnavailable();
    if (!state->started) {
        state->folder = TquBrowserFolder::make(state->options.tempDirectory);
        if (!state->folder)
            throw std::runtime_error("campus browser folder not made");
        std::weak_ptr<State> weak = state;
        TquWebEngineEvents events;
        events.created = [weak] {
            if (std::shared_ptr<State> s = weak.lock()) {
                s->created = true;
                s->createdSignal->succeed();
            }
        };
        events.decide = [weak](const QUrl &url, bool mainFrame) {
            std::shared_ptr<State> s = weak.lock();
            return s && s->decide(urlText(url), mainFrame);
        };
        events.started = [weak](const QUrl &url) {
            std::shared_ptr<State> s = weak.lock();
            if (s && s->delegate && s->delegate->onStarted)
                s->delegate->onStarted(urlText(url));
        };
        events.finished = [weak](const QUrl &url) {
            std::shared_ptr<State> s = weak.lock();
            if (s && s->delegate && s->delegate->onFinished)
                runDetached(s->delegate->onFinished(urlText(url)));
        };
        events.failed = [weak](bool mainFrame) {
            std::shared_ptr<State> s = weak.lock();
            if (s && s->delegate && s->delegate->onError)
                s->delegate->onError(mainFrame);
        };
        // A page message counts only while the page it came from is one the screen allows.
        events.message = [weak](const QString &channel, const QString &message) {
            std::shared_ptr<State> s = weak.lock();
            if (!s || !s->engine || !s->decide(urlText(s->engine->url()), true))
                return;
            if (const std::function<void(QString)> handler = s->channels.value(channel))
                handler(message);
        };
        events.cookiesChanged = [weak] {
            if (std::shared_ptr<State> s = weak.lock())
                std::exchange(s->cookieChange, std::make_shared<SharedOutcome<>>())->succeed();
        };
        try {
            state->engine->start(state->folder->path(), std::move(events));
        } catch (const std::exception &error) {
            qCWarning(lcCampus) << "campus web engine did not start:" << errorKindName(error);
            state->folder->remove();
            state->folder.reset();
            throw TquBrowserError(QStringLiteral("无法启动内置浏览器，请重新安装芷岫"));
        }
        state->started = true;
    }
    if (onCreated)
        onCreated();
    const std::vector<std::shared_ptr<SharedOutcome<>>> ends {state->createdSignal, leave,
                                                              state->disposedSignal};
    QCoro::Task<bool> waiting = firstOf(ends, state->options.creationLimit);
    co_await waiting;
    if (state->created && state->owner) {
        activeController = state->owner;
        co_return;
    }
    if (leave->settled() || !state->owner || state->disposedSignal->settled())
        throw TquBrowserError(QStringLiteral("学校窗口已关闭"));
    throw TquBrowserTimeout("campus browser not created in time");
}

QWidget *TquBrowserController::view()
{
    return m_state->engine && m_state->started ? m_state->engine->view() : nullptr;
}

QCoro::Task<void> TquBrowserController::loadRequest(QString url)
{
    m_state->requirePage();
    m_state->engine->load(QUrl(url));
    co_return;
}

QCoro::Task<void> TquBrowserController::runJavaScript(QString script)
{
    m_state->requirePage();
    m_state->engine->runJavaScript(script, [](const QVariant &) {});
    co_return;
}

QCoro::Task<QVariant> TquBrowserController::runJavaScriptReturningResult(QString script)
{
    std::shared_ptr<State> state = m_state;
    state->requirePage();
    auto answered = std::make_shared<SharedOutcome<>>();
    auto result = std::make_shared<QVariant>();
    state->engine->runJavaScript(script, [answered, result](const QVariant &value) {
        if (answered->settled())
            return;
        *result = value;
        answered->succeed();
    });
    // The engine may never answer when the page goes away with the script.
    const std::vector<std::shared_ptr<SharedOutcome<>>> ends {answered, state->disposedSignal};
    QCoro::Task<bool> waiting = firstOf(ends, state->options.scriptLimit);
    co_await waiting;
    if (!answered->settled())
        throw TquBrowserTimeout("campus browser script not answered");
    co_return result->isValid() ? *result : QVariant(QString());
}

std::optional<QString> TquBrowserController::currentUrl() const
{
    if (!m_state->engine || !m_state->started)
        return std::nullopt;
    const QUrl url = m_state->engine->url();
    if (url.isEmpty())
        return std::nullopt;
    return urlText(url);
}

QCoro::Task<void> TquBrowserController::clearCache()
{
    m_state->requirePage();
    m_state->engine->clearHttpCache();
    co_return;
}

QCoro::Task<void> TquBrowserController::clearLocalStorage()
{
    // Nothing to clear: each browser has its own private profile whose storage lives in memory
    // only and ends with it.
    m_state->requirePage();
    co_return;
}

QCoro::Task<void> TquBrowserController::addJavaScriptChannel(QString name,
                                                             std::function<void(QString)> handler)
{
    m_state->requirePage();
    m_state->channels.insert(name, std::move(handler));
    m_state->engine->addChannel(name);
    co_return;
}

QCoro::Task<void> TquBrowserController::removeJavaScriptChannel(QString name)
{
    m_state->requirePage();
    m_state->channels.remove(name);
    m_state->engine->removeChannel(name);
    co_return;
}

void TquBrowserController::setNavigationDelegate(TquNavigationDelegate delegate)
{
    m_state->delegate = std::move(delegate);
}

QCoro::Task<void> TquBrowserController::dispose()
{
    if (std::exception_ptr failure = m_state->tearDown())
        std::rethrow_exception(failure);
    co_return;
}

QCoro::Task<bool>
TquBrowserController::waitForCookies(std::function<bool(const QList<QNetworkCookie> &)> settled)
{
    std::shared_ptr<State> state = m_state;
    QDeadlineTimer deadline(state->options.cookieLimit);
    while (state->engine && !settled(state->engine->cookies())) {
        const auto left = deadline.remainingTimeAsDuration();
        if (left <= std::chrono::nanoseconds::zero())
            co_return false;
        const std::vector<std::shared_ptr<SharedOutcome<>>> ends {state->cookieChange,
                                                                  state->disposedSignal};
        QCoro::Task<bool> waiting
            = firstOf(ends, std::chrono::ceil<std::chrono::milliseconds>(left));
        co_await waiting;
    }
    co_return state->engine != nullptr;
}

namespace {

// Waits until the store shows what was asked of it; a browser that went away meanwhile fails
// as closed, one that does not show it in time with `failure` (a time-out when empty).
QCoro::Task<void> waitOrFail(TquBrowserController *browser,
                             std::function<bool(const QList<QNetworkCookie> &)> settled,
                             QString failure)
{
    QCoro::Task<bool> waiting = browser->waitForCookies(std::move(settled));
    if (co_await waiting)
        co_return;
    if (TquBrowserController::active() != browser)
        throw TquBrowserError(QStringLiteral("学校登录窗口已关闭"));
    if (failure.isEmpty())
        throw TquBrowserTimeout("campus browser cookie not set in time");
    throw TquBrowserError(failure);
}

} // namespace

namespace {

struct CookieKey
{
    QByteArray name;
    QString domain;
    QString path;
    bool operator==(const CookieKey &) const = default;
};

// A cookie without a domain is host-only for `host`, as the store then reports it.
CookieKey keyOf(const QNetworkCookie &cookie, const QString &host = {})
{
    QString domain = cookie.domain().isEmpty() ? host : cookie.domain();
    if (domain.startsWith(QLatin1Char('.')))
        domain.remove(0, 1);
    return {cookie.name(), domain.toLower(), cookie.path()};
}

// What a request to `url` would carry of `cookie` (RFC 6265, 5.1.3, 5.1.4 and 5.4).
bool sentTo(const QNetworkCookie &cookie, const QUrl &url, const QDateTime &now)
{
    if (!cookie.isSessionCookie() && cookie.expirationDate() <= now)
        return false;
    const QString host = url.host().toLower();
    QString domain = cookie.domain().toLower();
    if (domain.isEmpty())
        return false;
    if (domain.startsWith(QLatin1Char('.'))) {
        domain.remove(0, 1);
        if (host != domain && !host.endsWith(QLatin1Char('.') + domain))
            return false;
    } else if (host != domain) {
        return false;
    }
    const QString path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    const QString requested = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    if (requested != path
        && !(requested.startsWith(path)
             && (path.endsWith(QLatin1Char('/')) || requested.at(path.size()) == u'/')))
        return false;
    return !cookie.isSecure() || url.scheme() == QLatin1String("https");
}

// One value per name: a name that a request would carry twice (a domain cookie beside a
// host-only one, or two paths) gives only its newest cookie, the one the site set last; the
// store's list is oldest first.
QString cookieHeader(const QList<QNetworkCookie> &jar, const QUrl &url)
{
    QList<QNetworkCookie> sent;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie &cookie : jar) {
        if (!sentTo(cookie, url, now))
            continue;
        sent.removeIf([&](const QNetworkCookie &older) { return older.name() == cookie.name(); });
        sent << cookie;
    }
    // Longer paths first; among equal paths the order the store reported them in.
    std::stable_sort(sent.begin(), sent.end(), [](const auto &a, const auto &b) {
        return a.path().size() > b.path().size();
    });
    QStringList pieces;
    for (const QNetworkCookie &cookie : sent)
        pieces << QString::fromUtf8(cookie.name() + '=' + cookie.value());
    return pieces.join(QStringLiteral("; "));
}

// Host-only (no domain) and with the path of the school origin, as the sites set their own:
// the site's next Set-Cookie of the name replaces it instead of adding a second cookie that
// every later request would carry beside it.
QNetworkCookie schoolCookie(const QString &name, const QString &value, const QUrl &origin)
{
    QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
    cookie.setPath(origin.path());
    cookie.setSecure(true);
    cookie.setHttpOnly(true);
    return cookie;
}

bool shows(const QList<QNetworkCookie> &jar, const QNetworkCookie &wanted, const QUrl &origin)
{
    const CookieKey key = keyOf(wanted, origin.host());
    return std::any_of(jar.begin(), jar.end(), [&](const QNetworkCookie &cookie) {
        return keyOf(cookie) == key && cookie.value() == wanted.value();
    });
}

// The map of a "restore", in either of the two forms a QVariant can carry it.
std::optional<QList<std::pair<QString, QString>>> restoreEntries(const QVariant &argument)
{
    QList<std::pair<QString, QString>> entries;
    if (argument.metaType() == QMetaType::fromType<QMap<QString, QString>>()) {
        const auto map = argument.value<QMap<QString, QString>>();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            entries.append({it.key(), it.value()});
        return entries;
    }
    if (argument.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = argument.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            return std::nullopt;
        entries.append({it.key(), it.value().toString()});
    }
    return entries;
}

// The cookies of a "restore", each with the school origin it is set for.
QList<std::pair<QNetworkCookie, QUrl>>
parseRestore(const QList<std::pair<QString, QString>> &entries)
{
    const std::array<QString, 4> &origins = schoolOrigins();
    QList<std::pair<QNetworkCookie, QUrl>> cookies;
    for (const auto &[origin, text] : entries) {
        if (std::find(origins.begin(), origins.end(), origin) == origins.end())
            throw TquBrowserError(QStringLiteral("无法恢复本机登录态"));
        const QUrl url(origin);
        // Records written before snapshots kept one value per name may hold a name twice. The
        // CAS site's own cookie came first there (its path was the longer one), elsewhere last.
        const bool firstWins = origin == casOrigin();
        for (const QString &raw : text.split(QLatin1Char(';'))) {
            if (!raw.contains(QLatin1Char('=')) || raw.contains(QLatin1Char('\r'))
                || raw.contains(QLatin1Char('\n')))
                continue;
            const QString piece = raw.trimmed();
            const qsizetype equals = piece.indexOf(QLatin1Char('='));
            if (equals < 1)
                continue;
            const QNetworkCookie cookie
                = schoolCookie(piece.left(equals), piece.mid(equals + 1), url);
            const auto same = [&](const auto &set) {
                return set.second == url && set.first.name() == cookie.name();
            };
            if (firstWins && std::any_of(cookies.begin(), cookies.end(), same))
                continue;
            cookies.removeIf(same);
            cookies.append({cookie, url});
        }
    }
    return cookies;
}

} // namespace

QCoro::Task<QMap<QString, QString>> windowsSchoolCookies(QString operation, QVariant argument)
{
    TquBrowserController *browser = TquBrowserController::active();
    TquWebEngine *engine = browser ? browser->engine() : nullptr;
    if (!engine) {
        if (operation == QLatin1String("reset"))
            co_return {};
        throw TquBrowserError(QStringLiteral("学校登录窗口已关闭"));
    }
    if (operation == QLatin1String("reset")) {
        engine->deleteAllCookies();
        const std::function<bool(const QList<QNetworkCookie> &)> empty
            = [](const QList<QNetworkCookie> &jar) {
                  return jar.isEmpty();
              };
        QCoro::Task<bool> waiting = browser->waitForCookies(empty);
        // A browser that went away took its cookies with it.
        if (!co_await waiting && TquBrowserController::active() == browser)
            throw TquBrowserTimeout("campus browser cookies not cleared in time");
        co_return {};
    }
    if (operation == QLatin1String("snapshot")) {
        const QList<QNetworkCookie> jar = engine->cookies();
        QMap<QString, QString> snapshot;
        for (const QString &origin : schoolOrigins())
            snapshot.insert(origin, cookieHeader(jar, QUrl(origin)));
        co_return snapshot;
    }
    if (operation == QLatin1String("restore")) {
        const QString failure = QStringLiteral("无法恢复本机登录态");
        const auto entries = restoreEntries(argument);
        if (!entries)
            throw TquBrowserError(failure);
        const QList<std::pair<QNetworkCookie, QUrl>> cookies = parseRestore(*entries);
        for (const auto &[cookie, origin] : cookies)
            engine->setCookie(cookie, origin);
        const std::function<bool(const QList<QNetworkCookie> &)> restored
            = [cookies](const QList<QNetworkCookie> &jar) {
                  return std::all_of(cookies.begin(), cookies.end(), [&](const auto &set) {
                      return shows(jar, set.first, set.second);
                  });
              };
        QCoro::Task<void> waiting = waitOrFail(browser, restored, failure);
        co_await waiting;
        co_return {};
    }
    if (operation == QLatin1String("messageSession")) {
        static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._-]+$"));
        const QString value
            = argument.typeId() == QMetaType::QString ? argument.toString() : QString();
        if (value.size() > 4096 || !allowed.match(value).hasMatch())
            throw TquBrowserError(QStringLiteral("消息会话无效"));
        const QUrl origin(messagePlatformOrigin());
        const QNetworkCookie cookie = schoolCookie(QStringLiteral("csid"), value, origin);
        engine->setCookie(cookie, origin);
        const std::function<bool(const QList<QNetworkCookie> &)> set
            = [cookie, origin](const QList<QNetworkCookie> &jar) {
                  return shows(jar, cookie, origin);
              };
        const QString failure;
        QCoro::Task<void> waiting = waitOrFail(browser, set, failure);
        co_await waiting;
        co_return {};
    }
    throw std::invalid_argument("unsupported campus cookie operation: " + operation.toStdString());
}

} // namespace zhixiu::campus
