// QtWebEngine against a simulated campus host: HTTPS through Chromium's host-resolver rules and
// a throw-away authority trusted in the test's own NSS database, scripts in isolated worlds, and
// the server's cookies (HttpOnly included) as the cookie store reports them.

#include "tls_site.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>
#include <optional>

namespace {

constexpr int kLoadWaitMs = 40'000;
const QString kLoginTitle = QStringLiteral("统一身份认证");

// The campus sign-in page: a page global, a form, an HttpOnly cookie for the CAS path.
TlsSite::Response loginPage()
{
    return TlsSite::page("<title>" + kLoginTitle.toUtf8()
                             + "</title><script>window.pageSecret = 42;</script>",
                         "<h1>TQU CAS</h1><form id=\"casLoginForm\"><input id=\"username\"></form>",
                         {"Set-Cookie: CASTGC=TGT-spike-1; Path=/authserver/; Secure; HttpOnly",
                          "Set-Cookie: lang=zh_CN; Path=/"});
}

bool hasDarkPixel(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 64)
                return true;
        }
    }
    return false;
}

QVariant runIn(QWebEnginePage &page, const QString &source, quint32 world)
{
    QVariant result;
    bool done = false;
    page.runJavaScript(source, world, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, kLoadWaitMs))
        return QStringLiteral("<no result>");
    return result;
}

} // namespace

// The app's end of the page bridge: what page scripts post arrives here.
class Bridge : public QObject
{
    Q_OBJECT

public:
    QStringList messages;

public Q_SLOTS:
    void postMessage(const QString &message) { messages << message; }
};

class WebEngineSpikeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void loadsCampusPageThroughRulesAndTestAuthority();
    void isolatedWorldsSeeTheDocumentButNotPageGlobals();
    void cookieStoreReportsServerCookiesWithHttpOnly();
    void bridgeInTheIsolatedWorldReachesTheApp();
    void pageOfAnotherAuthorityIsRefused();
    void unmappedHostResolvesNowhere();

private:
    // Loads the URL and returns how the main frame's load ended (none if it never ended).
    std::optional<QWebEngineLoadingInfo> load(const QUrl &url);

    QTemporaryDir m_trusted;
    QTemporaryDir m_rogue;
    std::unique_ptr<TlsSite> m_campus;
    std::unique_ptr<TlsSite> m_rogueSite;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    Bridge m_bridge;
    QWebChannel m_channel;
    QWebEnginePage *m_page = nullptr;
    QList<QNetworkCookie> m_cookies;
    QList<QUrl> m_certificateErrors;
    QStringList m_events;
};

void WebEngineSpikeTest::initTestCase()
{
    // The trust below goes into $HOME/.pki/nssdb: only ever a throw-away HOME of the test runner.
    QVERIFY2(qgetenv("XDG_RUNTIME_DIR") == qgetenv("HOME") + "/runtime",
             "run through ctest, which gives the test a HOME of its own");
    QVERIFY(m_trusted.isValid() && m_rogue.isValid());
    QVERIFY(TlsSite::makeCertificates(m_trusted.path()));
    QVERIFY(TlsSite::makeCertificates(m_rogue.path()));
    QVERIFY(TlsSite::trustInTestHome(m_trusted.filePath(QStringLiteral("ca.pem"))));

    m_campus = std::make_unique<TlsSite>(m_trusted.path());
    m_rogueSite = std::make_unique<TlsSite>(m_rogue.path());
    m_campus->route("/authserver/login", loginPage());
    m_rogueSite->route("/authserver/login", loginPage());
    QVERIFY(m_campus->listen() && m_rogueSite->listen());

    TlsSite::mapHostsForChromium(
        {{"cas.tqu.test:443", m_campus->port()}, {"jw.tqu.test:443", m_rogueSite->port()}});

    m_profile = new QWebEngineProfile(this);
    QVERIFY(m_profile->isOffTheRecord());
    QWebEngineCookieStore *cookies = m_profile->cookieStore();
    connect(cookies, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie &c) {
        m_cookies << c;
        m_events << QStringLiteral("cookieAdded ") + QString::fromLatin1(c.name());
    });
    connect(cookies, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie &c) {
        m_events << QStringLiteral("cookieRemoved ") + QString::fromLatin1(c.name());
    });

    m_view = new QWebEngineView;
    m_page = new QWebEnginePage(m_profile, m_view);
    m_page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    m_view->setPage(m_page);
    // Only recorded, never accepted: Qt then refuses the certificate.
    connect(m_page, &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError &error) {
                m_certificateErrors << error.url();
                m_events << QStringLiteral("certificateError ") + error.url().host();
            });
    connect(
        m_page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
            m_events << QStringLiteral("loading %1 %2").arg(info.status()).arg(info.url().host());
        });
    m_view->resize(1024, 768);
    m_view->show();
}

void WebEngineSpikeTest::cleanupTestCase()
{
    qInfo().noquote() << "events:" << m_events.join(QStringLiteral(" | "));
    // The page goes before its profile, or Chromium complains about a profile released in use.
    delete m_view;
    m_view = nullptr;
    delete m_profile;
    m_profile = nullptr;
}

std::optional<QWebEngineLoadingInfo> WebEngineSpikeTest::load(const QUrl &url)
{
    std::optional<QWebEngineLoadingInfo> last;
    const QMetaObject::Connection connection = connect(
        m_page, &QWebEnginePage::loadingChanged, this, [&](const QWebEngineLoadingInfo &now) {
            if (now.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                last = now;
        });
    m_page->load(url);
    (void)QTest::qWaitFor([&] { return last.has_value(); }, kLoadWaitMs);
    disconnect(connection);
    return last;
}

void WebEngineSpikeTest::loadsCampusPageThroughRulesAndTestAuthority()
{
    const QUrl login(QStringLiteral("https://cas.tqu.test/authserver/login"));
    QElapsedTimer clock;
    clock.start();
    const auto info = load(login);
    QVERIFY(info);
    QCOMPARE(info->status(), QWebEngineLoadingInfo::LoadSucceededStatus);
    qInfo() << "first load took" << clock.elapsed() << "ms";
    QVERIFY(m_certificateErrors.isEmpty());
    QCOMPARE(m_page->url(), login);
    QCOMPARE(m_page->title(), kLoginTitle);
    // The name and the implicit port 443 reach the server unchanged.
    QVERIFY2(m_campus->requests().contains(QStringLiteral("GET /authserver/login cas.tqu.test")),
             qPrintable(m_campus->requests().join(QLatin1Char(';'))));
    // The widget draws the page offscreen too (its heading is the only dark ink on white).
    QTRY_VERIFY_WITH_TIMEOUT(hasDarkPixel(m_view->grab().toImage()), kLoadWaitMs);
}

void WebEngineSpikeTest::isolatedWorldsSeeTheDocumentButNotPageGlobals()
{
    const QString probe = QStringLiteral(
        "JSON.stringify([document.title, typeof window.pageSecret, document.cookie,"
        " !!document.getElementById('casLoginForm')])");
    const QString inPage
        = QStringLiteral("[\"%1\",\"number\",\"lang=zh_CN\",true]").arg(kLoginTitle);
    const QString isolated
        = QStringLiteral("[\"%1\",\"undefined\",\"lang=zh_CN\",true]").arg(kLoginTitle);
    QCOMPARE(runIn(*m_page, probe, QWebEngineScript::MainWorld).toString(), inPage);
    QCOMPARE(runIn(*m_page, probe, QWebEngineScript::ApplicationWorld).toString(), isolated);
    QCOMPARE(runIn(*m_page, probe, QWebEngineScript::UserWorld + 7).toString(), isolated);
    // Globals of one isolated world stay there.
    QCOMPARE(runIn(*m_page, QStringLiteral("window.bridgeNonce = 'n1'; 1"),
                   QWebEngineScript::ApplicationWorld)
                 .toInt(),
             1);
    QCOMPARE(
        runIn(*m_page, QStringLiteral("typeof window.bridgeNonce"), QWebEngineScript::MainWorld)
            .toString(),
        QStringLiteral("undefined"));
    QCOMPARE(
        runIn(*m_page, QStringLiteral("window.bridgeNonce"), QWebEngineScript::ApplicationWorld)
            .toString(),
        QStringLiteral("n1"));
}

void WebEngineSpikeTest::cookieStoreReportsServerCookiesWithHttpOnly()
{
    const auto named = [this](const QByteArray &name) {
        for (const QNetworkCookie &cookie : std::as_const(m_cookies)) {
            if (cookie.name() == name)
                return cookie;
        }
        return QNetworkCookie();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!named("CASTGC").name().isEmpty(), kLoadWaitMs);
    const QNetworkCookie tgc = named("CASTGC");
    QCOMPARE(tgc.value(), QByteArray("TGT-spike-1"));
    QVERIFY(tgc.isHttpOnly());
    QVERIFY(tgc.isSecure());
    QCOMPARE(tgc.path(), QStringLiteral("/authserver/"));
    QCOMPARE(tgc.domain(), QStringLiteral("cas.tqu.test"));
    QVERIFY(tgc.isSessionCookie());
    QTRY_VERIFY_WITH_TIMEOUT(!named("lang").name().isEmpty(), kLoadWaitMs);
    QVERIFY(!named("lang").isHttpOnly());
    QCOMPARE(named("lang").path(), QStringLiteral("/"));

    // Setting a cookie that exists reports its removal, then the new one: a mirror of the store
    // can follow the signals alone.
    QNetworkCookie english("lang", "en");
    english.setPath(QStringLiteral("/"));
    const qsizetype seen = m_events.size();
    m_profile->cookieStore()->setCookie(english, QUrl(QStringLiteral("https://cas.tqu.test/")));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.size() >= seen + 2, kLoadWaitMs);
    QCOMPARE(
        m_events.mid(seen, 2),
        QStringList({QStringLiteral("cookieRemoved lang"), QStringLiteral("cookieAdded lang")}));
    QCOMPARE(m_cookies.last().value(), QByteArray("en"));
}

void WebEngineSpikeTest::bridgeInTheIsolatedWorldReachesTheApp()
{
    QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QVERIFY(channelJs.open(QIODevice::ReadOnly));
    m_channel.registerObject(QStringLiteral("bridge"), &m_bridge);
    m_page->setWebChannel(&m_channel, QWebEngineScript::ApplicationWorld);
    QWebEngineScript script;
    script.setName(QStringLiteral("bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromUtf8(channelJs.readAll())
                         + QStringLiteral("new QWebChannel(qt.webChannelTransport, channel => "
                                          "channel.objects.bridge.postMessage(document.title));"));
    m_page->scripts().insert(script);

    // User scripts apply to documents loaded after they were added.
    const auto info = load(QUrl(QStringLiteral("https://cas.tqu.test/authserver/login")));
    QVERIFY(info);
    QCOMPARE(info->status(), QWebEngineLoadingInfo::LoadSucceededStatus);
    QTRY_COMPARE_WITH_TIMEOUT(m_bridge.messages, QStringList {kLoginTitle}, kLoadWaitMs);
    // The transport lives in the isolated world only: page scripts cannot post.
    QCOMPARE(runIn(*m_page, QStringLiteral("typeof qt"), QWebEngineScript::MainWorld).toString(),
             QStringLiteral("undefined"));
    QCOMPARE(runIn(*m_page, QStringLiteral("typeof qt.webChannelTransport"),
                   QWebEngineScript::ApplicationWorld)
                 .toString(),
             QStringLiteral("object"));
}

void WebEngineSpikeTest::pageOfAnotherAuthorityIsRefused()
{
    const QUrl rogue(QStringLiteral("https://jw.tqu.test/authserver/login"));
    const auto info = load(rogue);
    QVERIFY(info);
    QCOMPARE(info->status(), QWebEngineLoadingInfo::LoadFailedStatus);
    QCOMPARE(info->errorDomain(), QWebEngineLoadingInfo::CertificateErrorDomain);
    QVERIFY(m_certificateErrors.contains(rogue));
    // The handshake was refused: no request ever reached the listener.
    QVERIFY(m_rogueSite->requests().isEmpty());
    QVERIFY(m_page->title() != kLoginTitle || m_page->url() != rogue);
}

void WebEngineSpikeTest::unmappedHostResolvesNowhere()
{
    const QUrl outside(QStringLiteral("https://portal.tqu.test/"));
    const auto info = load(outside);
    QVERIFY(info);
    QCOMPARE(info->status(), QWebEngineLoadingInfo::LoadFailedStatus);
    // Qt files Chromium's ERR_NAME_NOT_RESOLVED under the connection errors.
    QCOMPARE(info->errorCode(), -105);
    QVERIFY(!m_certificateErrors.contains(outside));
}

QTEST_MAIN(WebEngineSpikeTest)
#include "webengine_spike_test.moc"
