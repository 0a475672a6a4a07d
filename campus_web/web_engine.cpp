// The campus browser's web engine on QtWebEngine Widgets: one private, memory-only profile per
// engine, a page that never opens dialogs, windows or downloads, and a page-to-app bridge that
// lives in an isolated script world.

#include "campus/tqu_web_engine.h"

#include <QApplication>
#include <QAuthenticator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLibraryInfo>
#include <QOpenGLContext>
#include <QPointer>
#include <QQuickWindow>
#include <QSet>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace zhixiu::campus_web {

namespace {

using campus::TquWebEngineEvents;

// Chromium's net::ERR_ABORTED: a load that a newer one (or a stop) replaced.
constexpr int kAborted = -3;
const QString kBridgeScript = QStringLiteral("zhixiu-bridge");
const QString kChannelGroup = QStringLiteral("channel:");

// Qt aborts the process (qFatal) when it cannot find its helper program; look where Qt looks
// first, so that a missing one is a failure to start instead.
bool helperProcessFound()
{
    const QString fromEnvironment = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!fromEnvironment.isEmpty())
        return QFileInfo::exists(fromEnvironment);
    const QString name = QStringLiteral("/QtWebEngineProcess");
    return QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + name)
        || QFileInfo::exists(QCoreApplication::applicationDirPath() + name);
}

QString jsonLiteral(const QString &text)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList {text})
                                 .toJson(QJsonDocument::Compact)
                                 .chopped(1)
                                 .mid(1));
}

QWebEngineScript isolatedScript(const QString &name, const QString &source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// The one script every channel needs: the web channel client, connected once per document.
// Channel scripts post through __zhixiuPost; what they post before the connection stands waits.
QString bridgeSource()
{
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!client.open(QIODevice::ReadOnly))
        throw std::runtime_error("the web channel client script is missing");
    return QString::fromUtf8(client.readAll()) + QStringLiteral(R"JS(
;(function () {
    const waiting = [];
    let bridge = null;
    Object.defineProperty(window, '__zhixiuPost', { value: function (channel, text) {
        if (bridge)
            bridge.post(channel, text);
        else
            waiting.push([channel, text]);
    } });
    new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.zhixiuBridge;
        for (const [name, text] of waiting.splice(0))
            bridge.post(name, text);
    });
})();
)JS");
}

QString channelSource(const QString &name)
{
    return QStringLiteral(R"JS(
(function (name) {
    window[name] = Object.freeze({ postMessage: function (text) {
        window.__zhixiuPost(name, String(text));
    } });
})(%1);
)JS")
        .arg(jsonLiteral(name));
}

} // namespace

// The app's end of the bridge: page scripts of the isolated world call post().
class Bridge : public QObject
{
    Q_OBJECT

public:
    std::function<void(const QString &channel, const QString &message)> received;

public Q_SLOTS:
    void post(const QString &channel, const QString &message) { received(channel, message); }
};

// A page that asks before every navigation and never opens a dialog, a window or a file picker:
// a modal dialog would run a nested event loop under the app's flows, and the campus browser
// shows one page only.
class Page : public QWebEnginePage
{
    Q_OBJECT

public:
    using Decide = std::function<bool(const QUrl &url, NavigationType type, bool mainFrame)>;
    Page(QWebEngineProfile *profile, Decide decide)
        : QWebEnginePage(profile)
        , m_decide(std::move(decide))
    { }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        return m_decide(url, type, isMainFrame);
    }
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    QStringList chooseFiles(FileSelectionMode, const QStringList &, const QStringList &) override
    {
        return {};
    }
    void javaScriptAlert(const QUrl &, const QString &) override { }
    bool javaScriptConfirm(const QUrl &, const QString &) override { return false; }
    bool javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *) override
    {
        return false;
    }
    // Page logs may carry what the user typed; they stay out of the app's log.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int,
                                  const QString &) override
    { }

private:
    Decide m_decide;
};

class WebEngine final : public QObject, public campus::TquWebEngine
{
public:
    WebEngine() = default;
    ~WebEngine() override;

    void start(const QString &folder, TquWebEngineEvents events) override;
    QWidget *view() override;
    void load(const QUrl &url) override;
    void stop() override;
    void runJavaScript(const QString &script, std::function<void(const QVariant &)> done) override;
    QUrl url() const override;
    void clearHttpCache() override;
    void addChannel(const QString &name) override;
    void removeChannel(const QString &name) override;
    QList<QNetworkCookie> cookies() const override;
    void setCookie(const QNetworkCookie &cookie, const QUrl &origin) override;
    void deleteAllCookies() override;

private:
    using CookieKey = std::tuple<QByteArray, QString, QString>;
    struct PendingScripts
    {
        quint64 last = 0;
        std::map<quint64, std::function<void(const QVariant &)>> calls;
    };

    void requireStarted() const;
    void configure(QWebEngineSettings &settings);
    bool decide(const QUrl &url, QWebEnginePage::NavigationType type, bool mainFrame);
    void loadingChanged(const QWebEngineLoadingInfo &info);
    void cookieAdded(const QNetworkCookie &cookie);
    void cookieRemoved(const QNetworkCookie &cookie);
    void cookiesChanged();
    // Events go out from the event loop, never inside a call into the engine, and never once
    // the engine is being destroyed.
    template<typename F> void post(F event)
    {
        QMetaObject::invokeMethod(
            this,
            [this, event = std::move(event)] {
                if (!m_ending)
                    event();
            },
            Qt::QueuedConnection);
    }

    TquWebEngineEvents m_events;
    QString m_folder;
    bool m_ending = false;
    bool m_createdPosted = false;
    bool m_cookiesChangedPosted = false;
    // A main-frame load was started and has not ended yet: only it can be redirected.
    bool m_loading = false;
    QWebEngineProfile *m_profile = nullptr;
    QWebChannel *m_channel = nullptr;
    Bridge *m_bridge = nullptr;
    Page *m_page = nullptr;
    // The screen may delete the view with its own widgets; the page stays the engine's.
    QPointer<QWebEngineView> m_view;
    QStringList m_channels;
    // Each cookie with the number of its report: the mirror lists them oldest first.
    std::map<CookieKey, std::pair<quint64, QNetworkCookie>> m_cookies;
    quint64 m_cookieReports = 0;
    // Main-frame URLs last refused: their end, should Qt report one, is no failure.
    QSet<QUrl> m_vetoed;
    quint64 m_loadTicket = 0;
    std::shared_ptr<PendingScripts> m_scripts = std::make_shared<PendingScripts>();
};

WebEngine::~WebEngine()
{
    m_ending = true;
    if (m_page) {
        disconnect(m_page, nullptr, this, nullptr);
        m_page->triggerAction(QWebEnginePage::Stop);
    }
    if (m_profile)
        disconnect(m_profile->cookieStore(), nullptr, this, nullptr);
    // Page and view before their profile: Chromium must not see a profile go while in use.
    delete m_view.data();
    delete m_page;
    delete m_channel;
    delete m_bridge;
    delete m_profile;
    // A script whose page went away still hears back, after the engine is gone.
    for (auto &[id, done] : m_scripts->calls) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done = std::move(done)] { done(QVariant()); },
            Qt::QueuedConnection);
    }
    m_scripts->calls.clear();
}

void WebEngine::start(const QString &folder, TquWebEngineEvents events)
{
    if (m_profile)
        throw std::logic_error("the campus web engine was started twice");
    // Chromium crashes without Qt's global OpenGL share context (the loader makes it).
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())
        || !QOpenGLContext::globalShareContext())
        throw std::runtime_error("the web engine needs a widget application sharing OpenGL");
    if (!helperProcessFound())
        throw std::runtime_error("the web engine's helper program is missing");
    // Checked by the app before it loads this library too; here for any other caller.
    if (campus::tquRemoteDebuggingAsked())
        throw std::runtime_error("the web engine was asked to allow remote debugging");
    const QString bridge = bridgeSource();
    m_events = std::move(events);
    m_folder = folder;
    // A view drawn by a GPU scene graph turns its window's composition to the GPU: the shown
    // main window is destroyed and made again, black until it is drawn anew. Drawn in software,
    // the view paints like any other widget; the campus pages are light.
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::Software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    // Off the record: cookies and the HTTP cache stay in memory and go with the profile.
    m_profile = new QWebEngineProfile;
    m_profile->setDownloadPath(m_folder);
    m_profile->setSpellCheckEnabled(false);
    // Before any load, so the mirror sees every cookie.
    QWebEngineCookieStore *store = m_profile->cookieStore();
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &WebEngine::cookieAdded);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &WebEngine::cookieRemoved);
    connect(m_profile, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadRequest *download) { download->cancel(); });

    m_bridge = new Bridge;
    m_bridge->received = [this](const QString &channel, const QString &message) {
        post([this, channel, message] {
            // A document may still hold a channel that was taken away since.
            if (m_channels.contains(channel) && m_events.message)
                m_events.message(channel, message);
        });
    };
    m_channel = new QWebChannel;
    m_channel->registerObject(QStringLiteral("zhixiuBridge"), m_bridge);

    m_page = new Page(m_profile,
                      [this](const QUrl &url, QWebEnginePage::NavigationType type, bool mainFrame) {
                          return decide(url, type, mainFrame);
                      });
    configure(*m_page->settings());
    m_page->setWebChannel(m_channel, QWebEngineScript::ApplicationWorld);
    m_page->scripts().insert(isolatedScript(kBridgeScript, bridge));
    connect(m_page, &QWebEnginePage::loadingChanged, this, &WebEngine::loadingChanged);
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status) {
                m_loading = false;
                if (status != QWebEnginePage::NormalTerminationStatus)
                    post([this] {
                        if (m_events.failed)
                            m_events.failed(true);
                    });
            });
    connect(m_page, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                m_page->setFeaturePermission(origin, feature,
                                             QWebEnginePage::PermissionDeniedByUser);
            });
    connect(m_page, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(m_page, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(m_page, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(m_page, &QWebEnginePage::selectClientCertificate, this,
            [](QWebEngineClientCertificateSelection selection) { selection.selectNone(); });
    // A null authenticator cancels the request: no password goes to a site or proxy from here.
    connect(m_page, &QWebEnginePage::authenticationRequired, this,
            [](const QUrl &, QAuthenticator *authenticator) { *authenticator = QAuthenticator(); });
    connect(m_page, &QWebEnginePage::proxyAuthenticationRequired, this,
            [](const QUrl &, QAuthenticator *authenticator, const QString &) {
                *authenticator = QAuthenticator();
            });
    // certificateError stays unconnected: Qt then refuses every certificate it cannot verify.
}

void WebEngine::configure(QWebEngineSettings &settings)
{
    // A failed load shows no Chromium error page: the screen tells the user itself.
    for (const auto attribute :
         {QWebEngineSettings::ErrorPageEnabled, QWebEngineSettings::JavascriptCanOpenWindows,
          QWebEngineSettings::JavascriptCanAccessClipboard, QWebEngineSettings::JavascriptCanPaste,
          QWebEngineSettings::PluginsEnabled, QWebEngineSettings::FullScreenSupportEnabled,
          QWebEngineSettings::ScreenCaptureEnabled, QWebEngineSettings::PdfViewerEnabled,
          QWebEngineSettings::LocalContentCanAccessRemoteUrls,
          QWebEngineSettings::LocalContentCanAccessFileUrls,
          QWebEngineSettings::AllowRunningInsecureContent,
          QWebEngineSettings::AllowGeolocationOnInsecureOrigins,
          QWebEngineSettings::AllowWindowActivationFromJavaScript,
          QWebEngineSettings::HyperlinkAuditingEnabled, QWebEngineSettings::NavigateOnDropEnabled,
          QWebEngineSettings::DnsPrefetchEnabled})
        settings.setAttribute(attribute, false);
    // Links to mailto: and the like would otherwise open another program.
    settings.setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
}

void WebEngine::requireStarted() const
{
    if (!m_page)
        throw std::logic_error("the campus web engine was not started");
}

QWidget *WebEngine::view()
{
    requireStarted();
    if (!m_view) {
        m_view = new QWebEngineView(m_page);
        m_view->setContextMenuPolicy(Qt::NoContextMenu);
    }
    if (!m_createdPosted) {
        m_createdPosted = true;
        post([this] {
            if (m_events.created)
                m_events.created();
        });
    }
    return m_view;
}

bool WebEngine::decide(const QUrl &url, QWebEnginePage::NavigationType type, bool mainFrame)
{
    const bool allowed = !m_ending && m_events.decide && m_events.decide(url, mainFrame);
    if (!mainFrame)
        return allowed;
    if (!allowed) {
        if (m_vetoed.size() > 64)
            m_vetoed.clear();
        m_vetoed.insert(url);
    } else if (type != QWebEnginePage::NavigationTypeRedirect || !m_loading) {
        // The load starts here rather than at Qt's start report: that one also comes for
        // vetoed navigations, and after a veto Qt 6.4 reports no start for the next load.
        // Qt 6.4 calls a page's own reload and some script navigations redirects too; only a
        // load under way can be redirected by its server, so without one it is a new document.
        m_vetoed.remove(url);
        m_loading = true;
        post([this, url] {
            if (m_events.started)
                m_events.started(url);
        });
    }
    return allowed;
}

// Qt 6.4 reports loads of the main frame only, so `failed` is only ever about the main frame:
// a sub-frame's failure cannot be observed here.
void WebEngine::loadingChanged(const QWebEngineLoadingInfo &info)
{
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
        m_loading = false;
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !info.isErrorPage()) {
        post([this, url = info.url()] {
            if (m_events.finished)
                m_events.finished(url);
        });
    } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus
               // A vetoed navigation and a superseded load are not failures of the page.
               && info.errorCode() != kAborted && !m_vetoed.contains(info.url())) {
        post([this] {
            if (m_events.failed)
                m_events.failed(true);
        });
    }
}

void WebEngine::load(const QUrl &url)
{
    requireStarted();
    // Chromium may ask for the decision inside QWebEnginePage::load; the controller must not
    // hear from the engine inside its own call.
    const quint64 ticket = ++m_loadTicket;
    QMetaObject::invokeMethod(
        this,
        [this, url, ticket] {
            if (!m_ending && ticket == m_loadTicket)
                m_page->load(url);
        },
        Qt::QueuedConnection);
}

void WebEngine::stop()
{
    requireStarted();
    ++m_loadTicket;
    m_loading = false;
    m_page->triggerAction(QWebEnginePage::Stop);
}

void WebEngine::runJavaScript(const QString &script, std::function<void(const QVariant &)> done)
{
    requireStarted();
    const quint64 id = ++m_scripts->last;
    m_scripts->calls.emplace(id, std::move(done));
    const std::weak_ptr<PendingScripts> scripts = m_scripts;
    m_page->runJavaScript(
        script, QWebEngineScript::ApplicationWorld, [scripts, id](const QVariant &result) {
            const auto pending = scripts.lock();
            if (!pending)
                return;
            const auto call = pending->calls.find(id);
            if (call == pending->calls.end())
                return;
            auto finish = std::move(call->second);
            pending->calls.erase(call);
            // Qt may answer inside runJavaScript (a discarded page).
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [finish = std::move(finish), result] { finish(result); }, Qt::QueuedConnection);
        });
}

QUrl WebEngine::url() const
{
    return m_page ? m_page->url() : QUrl();
}

void WebEngine::clearHttpCache()
{
    requireStarted();
    m_profile->clearHttpCache();
}

void WebEngine::addChannel(const QString &name)
{
    requireStarted();
    if (m_channels.contains(name))
        return;
    m_channels << name;
    m_page->scripts().insert(isolatedScript(kChannelGroup + name, channelSource(name)));
}

void WebEngine::removeChannel(const QString &name)
{
    requireStarted();
    m_channels.removeAll(name);
    QWebEngineScriptCollection &scripts = m_page->scripts();
    for (const QWebEngineScript &script : scripts.find(kChannelGroup + name))
        scripts.remove(script);
}

QList<QNetworkCookie> WebEngine::cookies() const
{
    std::map<quint64, QNetworkCookie> byAge;
    for (const auto &[key, reported] : m_cookies)
        byAge.emplace(reported.first, reported.second);
    QList<QNetworkCookie> all;
    all.reserve(qsizetype(byAge.size()));
    for (const auto &[report, cookie] : byAge)
        all << cookie;
    return all;
}

void WebEngine::setCookie(const QNetworkCookie &cookie, const QUrl &origin)
{
    requireStarted();
    m_profile->cookieStore()->setCookie(cookie, origin);
}

void WebEngine::deleteAllCookies()
{
    requireStarted();
    m_profile->cookieStore()->deleteAllCookies();
}

void WebEngine::cookieAdded(const QNetworkCookie &cookie)
{
    m_cookies.insert_or_assign(CookieKey(cookie.name(), cookie.domain(), cookie.path()),
                               std::pair(++m_cookieReports, cookie));
    cookiesChanged();
}

void WebEngine::cookieRemoved(const QNetworkCookie &cookie)
{
    m_cookies.erase(CookieKey(cookie.name(), cookie.domain(), cookie.path()));
    cookiesChanged();
}

// One event for a burst of changes: the controller reads the whole mirror anyway.
void WebEngine::cookiesChanged()
{
    if (m_cookiesChangedPosted)
        return;
    m_cookiesChangedPosted = true;
    post([this] {
        m_cookiesChangedPosted = false;
        if (m_events.cookiesChanged)
            m_events.cookiesChanged();
    });
}

} // namespace zhixiu::campus_web

extern "C" Q_DECL_EXPORT zhixiu::campus::TquWebEngine *zhixiu_tqu_web_engine_create()
{
    return new zhixiu::campus_web::WebEngine;
}

#include "web_engine.moc"
