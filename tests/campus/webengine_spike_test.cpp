// QtWebEngine against a simulated campus host: HTTPS through Chromium's host-resolver rules and
// a throw-away authority trusted in the test's own NSS database, scripts in isolated worlds, and
// the server's cookies (HttpOnly included) as the cookie store reports them.

#include <QtTest>

#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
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

// One TLS listener on loopback that answers every request with a fixed page; it records the
// request line and Host header of what reached it.
class TlsSite : public QObject
{
public:
    explicit TlsSite(const QString &dir)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(
            QSslCertificate::fromPath(dir + QStringLiteral("/server.pem")).value(0));
        QFile key(dir + QStringLiteral("/server-key.pem"));
        if (key.open(QIODevice::ReadOnly))
            tls.setPrivateKey(QSslKey(&key, QSsl::Ec));
        m_server.setSslConfiguration(tls);
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &TlsSite::accept);
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    const QStringList &requests() const { return m_requests; }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                if (buffer->contains("\r\n\r\n"))
                    answer(socket, *buffer);
            });
        }
    }

    void answer(QTcpSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray path = requestLine.value(1);
        QByteArray host;
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("host:"))
                host = line.mid(5).trimmed();
        }
        m_requests << QString::fromLatin1(requestLine.value(0) + ' ' + path + ' ' + host);

        QByteArray response;
        if (path == "/authserver/login") {
            const QByteArray body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>"
                + kLoginTitle.toUtf8()
                + "</title><script>window.pageSecret = 42;</script></head>"
                  "<body><h1>TQU CAS</h1><form id=\"casLoginForm\"><input "
                  "id=\"username\"></form></body></html>";
            response = "HTTP/1.1 200 OK\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n"
                       "Set-Cookie: CASTGC=TGT-spike-1; Path=/authserver/; Secure; HttpOnly\r\n"
                       "Set-Cookie: lang=zh_CN; Path=/\r\n"
                       "Content-Length: "
                + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        } else {
            response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        socket->write(response);
        socket->disconnectFromHost();
    }

    QSslServer m_server;
    QStringList m_requests;
};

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
    const QStringList hosts {QStringLiteral("cas.tqu.test"), QStringLiteral("jw.tqu.test"),
                             QStringLiteral("msg.tqu.test"), QStringLiteral("portal.tqu.test")};
    const QString fixtures = QStringLiteral(ZHIXIU_FIXTURES_DIR);
    QVERIFY(m_trusted.isValid() && m_rogue.isValid());
    QCOMPARE(
        QProcess::execute(
            QStringLiteral("bash"),
            QStringList {fixtures + QStringLiteral("/make_test_ca.sh"), m_trusted.path()} + hosts),
        0);
    QCOMPARE(
        QProcess::execute(
            QStringLiteral("bash"),
            QStringList {fixtures + QStringLiteral("/make_test_ca.sh"), m_rogue.path()} + hosts),
        0);
    QCOMPARE(QProcess::execute(QStringLiteral("bash"),
                               {fixtures + QStringLiteral("/trust_in_nssdb.sh"),
                                m_trusted.filePath(QStringLiteral("ca.pem"))}),
             0);

    m_campus = std::make_unique<TlsSite>(m_trusted.path());
    m_rogueSite = std::make_unique<TlsSite>(m_rogue.path());
    QVERIFY(m_campus->listen() && m_rogueSite->listen());

    // Chromium reads its flags once, when the first profile starts the engine. URLs keep port
    // 443; the rules send each name to its listener and every other name nowhere. QtWebEngine
    // splits the variable at spaces outside double quotes.
    const QByteArray rules = "--host-resolver-rules=\"MAP cas.tqu.test:443 127.0.0.1:"
        + QByteArray::number(m_campus->port()) + ",MAP jw.tqu.test:443 127.0.0.1:"
        + QByteArray::number(m_rogueSite->port()) + ",MAP * ~NOTFOUND\"";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + ' ' + rules);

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
