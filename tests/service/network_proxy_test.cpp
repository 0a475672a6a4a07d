/*
 * Checks how proxy settings are chosen, validated, stored and used for real traffic. The
 * table-driven cases call the decision functions directly under a controlled environment, without
 * opening connections. The remaining network cases start a real proxy process on this machine,
 * apply settings pointing at it, and send requests or open sockets to a service on a non-loopback
 * address; they are skipped where there is none. What the service received and what the proxy
 * logged together show which way the traffic went. Applied settings and environment variables
 * outlast a single case, so both are reset after use.
 */
#include "await.h"
#include "memory_platform.h"
#include "proxy_process.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "service/network_proxy.h"
#include "service_test_support.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

using namespace zhixiu;
using namespace zhixiu::testing;

namespace {

// A case may set only names from this list, because the destructor clears nothing else and another
// name would leak into the next row.
const char *proxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets the proxy variables of one case and clears all others while it lives.
class ProxyEnvironment
{
public:
    // Clearing comes first, so proxy variables of the shell that started the tests cannot decide a
    // case.
    explicit ProxyEnvironment(const QList<std::pair<const char *, QByteArray>> &values = {})
    {
        for (const char *name : proxyVariables)
            qunsetenv(name);
        for (const auto &[name, value] : values)
            qputenv(name, value);
    }
    // The variables end up unset; values from before the constructor are not put back.
    ~ProxyEnvironment()
    {
        for (const char *name : proxyVariables)
            qunsetenv(name);
    }
};

// The expected outcome of one decision. For a direct connection only the type is compared, so the
// other fields may stay empty.
struct Decision
{
    QNetworkProxy::ProxyType type;
    QString host;
    quint16 port;
    QString user;
};

using Variables = QList<std::pair<const char *, QByteArray>>;

// The host is fixed to loopback because the test proxies are reached there; only the service has
// to be on another address.
ProxySettings explicitProxy(ProxyMode mode, quint16 port, QString user = {}, QString password = {})
{
    return ProxySettings {mode, QStringLiteral("127.0.0.1"), port, std::move(user),
                          std::move(password)};
}

// Every mode other than Http maps to Socks5, so call this only with one of the two explicit modes.
ProxyProcess::Kind kindOf(ProxyMode mode)
{
    return mode == ProxyMode::Http ? ProxyProcess::Kind::Http : ProxyProcess::Kind::Socks5;
}

// A proxy that was there on its port and is gone when `stop` says so.
bool startThenStop(ProxyProcess &proxy, bool stop)
{
    // Starting first shows that the proxy works at all, so a later connection failure comes from
    // its being stopped. The result is true for a stopped proxy too.
    if (!proxy.start())
        return false;
    if (stop)
        proxy.stop();
    return true;
}

} // namespace

// Loopback is never proxied, so the service must be on another address of this machine.
#define SKIP_WITHOUT_OUTSIDE_ADDRESS()                                                             \
    if (m_outside.isNull())                                                                        \
    QSKIP("this machine has no address besides loopback")

// Qt Test keeps row values in QVariant, so each custom column type must be declared as a metatype,
// at global scope and before its first use in a column or fetch.
Q_DECLARE_METATYPE(ProxyMode)
Q_DECLARE_METATYPE(ProxySettings)
Q_DECLARE_METATYPE(Decision)
Q_DECLARE_METATYPE(Variables)

class NetworkProxyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    // Qt Test calls a slot ending in _data first and then runs its namesake once for each row
    // added there.
    void decisions_data();
    void decisions();
    void noProxyLists_data();
    void noProxyLists();
    void settingsProblems_data();
    void settingsProblems();
    void storage();
    void refusedSecretKeepsTheStoredChoice();
    void proxiedRequests_data();
    void proxiedRequests();
    void proxiedSocket_data();
    void proxiedSocket();
    void refusals_data();
    void refusals();
    void noProxyGoesDirect();
    void testTriesTheChosenProxy_data();
    void testTriesTheChosenProxy();

private:
    // A service on the outside address that answers every request with a JSON object.
    std::unique_ptr<ScriptedServer> outsideService() const
    {
        // Needs a non-null outside address, so callers run the skip check before they ask for a
        // service.
        auto service = std::make_unique<ScriptedServer>(m_outside);
        service->script = [](const ReceivedRequest &) {
            return ScriptedReply {200, "{}"};
        };
        return service;
    }
    // The four proxies the real-proxy cases run through, with the credentials each is given.
    void addProxyRows();
    std::shared_ptr<CountingRandom> m_random = std::make_shared<CountingRandom>();
    // Null when the machine has only loopback, which is what the skip macro tests for.
    QHostAddress m_outside;
};

void NetworkProxyTest::initTestCase()
{
    m_outside = outsideAddress();
}

// Runs after every test function and data row, also a failed or skipped one, so applied settings
// do not reach the next case.
void NetworkProxyTest::cleanup()
{
    applyProxySettings(ProxySettings {ProxyMode::None});
}

// Each row gives the settings, the environment and what Qt asks about, then the one proxy
// expected. Hosts here are only names to match; nothing connects to them.
void NetworkProxyTest::decisions_data()
{
    QTest::addColumn<ProxySettings>("settings");
    QTest::addColumn<Variables>("variables");
    QTest::addColumn<QNetworkProxyQuery>("query");
    QTest::addColumn<Decision>("expected");

    const ProxySettings http {ProxyMode::Http, QStringLiteral("proxy.campus"), 3128,
                              QStringLiteral("u"), QStringLiteral("p")};
    const ProxySettings socks {ProxyMode::Socks5, QStringLiteral("socks.campus"), 1080};
    const ProxySettings system {ProxyMode::System};
    const auto remote = QNetworkProxyQuery(QUrl(QStringLiteral("https://zhixiu.example/api")));
    const Decision direct {QNetworkProxy::NoProxy, {}, 0, {}};
    const Decision viaHttp {QNetworkProxy::HttpProxy, QStringLiteral("proxy.campus"), 3128,
                            QStringLiteral("u")};

    // Mode None must ignore the environment: https_proxy is set here, yet the result is direct.
    QTest::newRow("none") << ProxySettings {ProxyMode::None}
                          << Variables {{"https_proxy", "http://env.proxy:8080"}} << remote
                          << direct;
    QTest::newRow("http") << http << Variables {} << remote << viaHttp;
    QTest::newRow("socks5") << socks << Variables {} << remote
                            << Decision {QNetworkProxy::Socks5Proxy,
                                         QStringLiteral("socks.campus"),
                                         1080,
                                         {}};
    // Loopback has to be recognised in all its spellings: upper case, a trailing dot, a name under
    // localhost, any 127.x.x.x address and bracketed IPv6. The explicit proxy is set in each row,
    // so missing one of them would show as viaHttp.
    for (const char *host :
         {"http://localhost:8000/", "http://LOCALHOST.:8000/", "http://api.localhost/",
          "http://127.0.0.1/", "http://127.9.9.9/", "http://[::1]:9/"})
        QTest::addRow("loopback %s", host)
            << http << Variables {} << QNetworkProxyQuery(QUrl(QString::fromLatin1(host)))
            << direct;
    // Sockets ask with a bare host and port instead of a URL, so the loopback rule must hold for
    // that form as well.
    QTest::newRow("socket to loopback")
        << socks << Variables {}
        << QNetworkProxyQuery(QStringLiteral("127.0.0.1"), 443, QString(),
                              QNetworkProxyQuery::TcpSocket)
        << direct;
    // Listening and UDP queries have no remote host to reach through the proxy, so they stay
    // direct even with SOCKS chosen.
    for (const auto type : {QNetworkProxyQuery::TcpServer, QNetworkProxyQuery::UdpSocket})
        QTest::addRow("no outgoing connection, type %d", int(type))
            << socks << Variables {} << QNetworkProxyQuery(quint16(8080), QString(), type)
            << direct;
    // The no_proxy variable counts for a proxy chosen in the settings too, not just for the system
    // mode.
    QTest::newRow("no_proxy with an explicit proxy")
        << http << Variables {{"no_proxy", "zhixiu.example"}} << remote << direct;
    QTest::newRow("NO_PROXY") << socks << Variables {{"NO_PROXY", ".example"}} << remote << direct;
    QTest::newRow("model endpoint on the local network")
        << http << Variables {{"no_proxy", "localhost,192.168.0.0/16"}}
        << QNetworkProxyQuery(QUrl(QStringLiteral("https://192.168.7.20:8443/v1"))) << direct;
    QTest::newRow("other hosts still proxied")
        << http << Variables {{"no_proxy", "192.168.0.0/16,other.example"}} << remote << viaHttp;
    // The scheme of the requested URL picks the variable: https takes https_proxy although
    // http_proxy is set as well. The login is split off the proxy's URL, leaving env.proxy as host
    // and alice as user.
    QTest::newRow("system: https_proxy for https")
        << system
        << Variables {{"https_proxy", "http://alice:pw@env.proxy:8080"},
                      {"http_proxy", "http://plain.proxy:80"}}
        << remote
        << Decision {QNetworkProxy::HttpProxy, QStringLiteral("env.proxy"), 8080,
                     QStringLiteral("alice")};
    // A value without a scheme, such as plain.proxy:81, is read as an HTTP proxy.
    QTest::newRow("system: http_proxy for http")
        << system
        << Variables {{"https_proxy", "http://env.proxy:8080"}, {"http_proxy", "plain.proxy:81"}}
        << QNetworkProxyQuery(QUrl(QStringLiteral("http://zhixiu.example/")))
        << Decision {QNetworkProxy::HttpProxy, QStringLiteral("plain.proxy"), 81, {}};
    // With no https_proxy set, all_proxy is the fallback, and its socks5h scheme selects the SOCKS
    // type.
    QTest::newRow("system: all_proxy with SOCKS")
        << system << Variables {{"all_proxy", "socks5h://sock.proxy:1081"}} << remote
        << Decision {QNetworkProxy::Socks5Proxy, QStringLiteral("sock.proxy"), 1081, {}};
    QTest::newRow("system: no_proxy")
        << system << Variables {{"https_proxy", "http://env.proxy:8080"}, {"no_proxy", "*.example"}}
        << remote << direct;
    QTest::newRow("system: loopback")
        << system << Variables {{"all_proxy", "http://env.proxy:8080"}}
        << QNetworkProxyQuery(QUrl(QStringLiteral("http://127.0.0.1:5000/"))) << direct;
    // What QtWebEngine asks for when its profile is made.
    QTest::newRow("no host: the explicit proxy")
        << http << Variables {{"no_proxy", "*"}} << QNetworkProxyQuery() << viaHttp;
    // Without a URL there is no scheme to go by, and https_proxy is the variable expected to
    // answer.
    QTest::newRow("no host: the system's")
        << system << Variables {{"https_proxy", "http://env.proxy:8080"}} << QNetworkProxyQuery()
        << Decision {QNetworkProxy::HttpProxy, QStringLiteral("env.proxy"), 8080, {}};
}

void NetworkProxyTest::decisions()
{
    QFETCH(ProxySettings, settings);
    QFETCH(Variables, variables);
    QFETCH(QNetworkProxyQuery, query);
    QFETCH(Decision, expected);
    // Must be in place before the decision is asked for and stay alive until the row ends.
    const ProxyEnvironment environment(variables);

    const QList<QNetworkProxy> proxies = proxiesFor(settings, query);
    // Qt tries the listed proxies in turn, so a second entry, such as a direct one, would be a way
    // around the chosen proxy.
    QCOMPARE(proxies.size(), 1);
    QCOMPARE(proxies.first().type(), expected.type);
    if (expected.type == QNetworkProxy::NoProxy)
        return;
    QCOMPARE(proxies.first().hostName(), expected.host);
    QCOMPARE(proxies.first().port(), expected.port);
    QCOMPARE(proxies.first().user(), expected.user);
}

// The list is handed over as text here, so these rows test the matching alone, apart from the
// environment.
void NetworkProxyTest::noProxyLists_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("bypassed");

    QTest::newRow("exact name") << "a.example"
                                << "a.example" << 443 << true;
    QTest::newRow("subdomain of a name") << "example"
                                         << "a.example" << 443 << true;
    // A leading dot covers names at any depth: a.b.example has two labels before the suffix.
    QTest::newRow("leading dot") << ".example"
                                 << "a.b.example" << 443 << true;
    QTest::newRow("leading star") << "*.example"
                                  << "a.example" << 443 << true;
    // A suffix counts only at a label boundary: notexample ends in example but has no dot before
    // it.
    QTest::newRow("suffix is not a domain") << "example"
                                            << "notexample" << 443 << false;
    QTest::newRow("case and trailing dot") << "A.Example."
                                           << "a.example" << 443 << true;
    // Blanks around an entry are ignored, and a lone star matches any host on any port.
    QTest::newRow("everything") << "  *  "
                                << "any.where" << 1 << true;
    QTest::newRow("list with spaces") << "one.example, two.example"
                                      << "two.example" << 80 << true;
    // An entry with a port matches that port only, as this row and the next show with 8080 and
    // 443.
    QTest::newRow("matching port") << "a.example:8080"
                                   << "a.example" << 8080 << true;
    QTest::newRow("other port") << "a.example:8080"
                                << "a.example" << 443 << false;
    QTest::newRow("address") << "10.1.2.3"
                             << "10.1.2.3" << 80 << true;
    QTest::newRow("other address") << "10.1.2.3"
                                   << "10.1.2.4" << 80 << false;
    QTest::newRow("subnet") << "10.0.0.0/8"
                            << "10.200.0.1" << 80 << true;
    QTest::newRow("outside the subnet") << "10.0.0.0/8"
                                        << "11.0.0.1" << 80 << false;
    // A host given as a name is not bypassed by an address range.
    QTest::newRow("subnet does not match names") << "10.0.0.0/8"
                                                 << "ten.example" << 80 << false;
    // Brackets around an IPv6 host, as they appear in URLs, must not prevent a match with the bare
    // address.
    QTest::newRow("IPv6 address") << "fd00::1"
                                  << "[fd00::1]" << 80 << true;
    // The brackets tell the address apart from the port; without them the last colon would be
    // ambiguous.
    QTest::newRow("bracketed IPv6 with port") << "[fd00::1]:80"
                                              << "fd00::1" << 80 << true;
    // The first eight bits are fd in both fd00:: and fd12::5, so the address is inside the range.
    QTest::newRow("IPv6 subnet") << "fd00::/8"
                                 << "fd12::5" << 80 << true;
    // An empty list must bypass nothing, rather than act as an entry that matches every name.
    QTest::newRow("empty list") << ""
                                << "a.example" << 80 << false;
}

void NetworkProxyTest::noProxyLists()
{
    QFETCH(QString, list);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, bypassed);
    QCOMPARE(bypassesProxy(list, host, port), bypassed);
}

// An empty problem text marks settings that are accepted. Host and port are demanded only for the
// explicit modes.
void NetworkProxyTest::settingsProblems_data()
{
    QTest::addColumn<ProxySettings>("settings");
    QTest::addColumn<QString>("problem");

    QTest::newRow("system needs nothing") << ProxySettings {ProxyMode::System} << QString();
    QTest::newRow("none needs nothing") << ProxySettings {ProxyMode::None} << QString();
    QTest::newRow("complete") << ProxySettings {ProxyMode::Http, QStringLiteral("p.campus"), 8080}
                              << QString();
    // The host is two blanks, which must count as not filled in.
    QTest::newRow("no host") << ProxySettings {ProxyMode::Socks5, QStringLiteral("  "), 1080}
                             << QStringLiteral("请填写代理服务器的地址");
    // Host and port are separate fields, so a whole URL is turned down with the same text as a
    // missing host.
    QTest::newRow("a URL for a host")
        << ProxySettings {ProxyMode::Http, QStringLiteral("http://p.campus/"), 8080}
        << QStringLiteral("请填写代理服务器的地址");
    QTest::newRow("no port") << ProxySettings {ProxyMode::Http, QStringLiteral("p.campus"), 0}
                             << QStringLiteral("代理端口应为 1 到 65535 之间的数字");
    // One above the largest port. The field holds more than 16 bits, so 65536 arrives as it is
    // instead of wrapping to 0.
    QTest::newRow("port too large")
        << ProxySettings {ProxyMode::Socks5, QStringLiteral("p.campus"), 65536}
        << QStringLiteral("代理端口应为 1 到 65535 之间的数字");
}

void NetworkProxyTest::settingsProblems()
{
    QFETCH(ProxySettings, settings);
    QFETCH(QString, problem);
    // No problem comes back as an empty optional, which is turned into the empty text used in the
    // rows.
    QCOMPARE(proxySettingsProblem(settings).value_or(QString()), problem);
}

void NetworkProxyTest::storage()
{
    auto preferences = std::make_shared<MemoryPreferences>();
    auto secrets = std::make_shared<MemorySecureStore>();
    // With nothing stored yet, loading gives the default settings and does not fail.
    QCOMPARE(await(loadProxySettings(preferences, secrets)), ProxySettings {});

    const ProxySettings chosen {ProxyMode::Socks5, QStringLiteral("socks.campus"), 1080,
                                QStringLiteral("alice"), QStringLiteral("pa55-word")};
    await(saveProxySettings(preferences, secrets, chosen));
    QCOMPARE(await(loadProxySettings(preferences, secrets)), chosen);
    // The key is spelled out because passwords already stored on devices are found under it;
    // changing it would lose them.
    QCOMPARE(secrets->values.value(QStringLiteral("zhixiu.proxy.password")),
             QStringLiteral("pa55-word"));
    // Searching every stored preference for part of the password catches it under any key, also
    // inside a longer text.
    for (const QVariant &value : std::as_const(preferences->values))
        QVERIFY(!value.toString().contains(QLatin1String("pa55")));
    // Without a password to read, a start knows the rest at once.
    QCOMPARE(storedProxySettings(*preferences).host, chosen.host);
    // This read is synchronous and has only the preferences, so the password stays empty even
    // though one is stored.
    QVERIFY(storedProxySettings(*preferences).password.isEmpty());

    // Leaving the explicit proxy drops its password from the device.
    await(saveProxySettings(preferences, secrets,
                            ProxySettings {ProxyMode::None, chosen.host, chosen.port}));
    QVERIFY(!secrets->values.contains(QStringLiteral("zhixiu.proxy.password")));
    // Host and port are saved along with None, but the mode read back must still be None.
    QCOMPARE(await(loadProxySettings(preferences, secrets)).mode, ProxyMode::None);
}

// Saving touches two stores, and a failed secret write must not leave the new mode behind without
// its password.
void NetworkProxyTest::refusedSecretKeepsTheStoredChoice()
{
    auto preferences = std::make_shared<MemoryPreferences>();
    auto secrets = std::make_shared<MemorySecureStore>();
    // Stores a known choice first, so the last check compares with a saved value and not with a
    // default.
    await(saveProxySettings(preferences, secrets, ProxySettings {ProxyMode::None}));
    secrets->failWrites = true;
    bool refused = false;
    // The error must reach the caller through await; swallowing it would make a failed save look
    // like a success.
    try {
        await(saveProxySettings(preferences, secrets,
                                ProxySettings {ProxyMode::Http, QStringLiteral("p"), 1,
                                               QStringLiteral("u"), QStringLiteral("pw")}));
    } catch (const platform::SecureStoreError &) {
        refused = true;
    }
    QVERIFY(refused);
    QCOMPARE(storedProxySettings(*preferences).mode, ProxyMode::None);
}

// Shared by the request and socket tests, so both run through the same proxies. Empty credentials
// start the proxy without a login.
void NetworkProxyTest::addProxyRows()
{
    QTest::addColumn<ProxyMode>("mode");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("tinyproxy") << ProxyMode::Http << QString() << QString();
    QTest::newRow("tinyproxy with login")
        << ProxyMode::Http << QStringLiteral("alice") << QStringLiteral("open-sesame");
    QTest::newRow("microsocks") << ProxyMode::Socks5 << QString() << QString();
    QTest::newRow("microsocks with user")
        << ProxyMode::Socks5 << QStringLiteral("bob") << QStringLiteral("s0cks");
}

void NetworkProxyTest::proxiedRequests_data()
{
    addProxyRows();
}

void NetworkProxyTest::proxiedRequests()
{
    QFETCH(ProxyMode, mode);
    QFETCH(QString, user);
    QFETCH(QString, password);
    // Checked before any process is started or server opened, so a skipped row leaves nothing to
    // clean up.
    SKIP_WITHOUT_OUTSIDE_ADDRESS();
    // Even with no values this clears the variables; an inherited no_proxy could otherwise send
    // the request directly.
    const ProxyEnvironment environment;
    ProxyProcess proxy(kindOf(mode), user, password);
    QVERIFY(proxy.start());
    const std::unique_ptr<ScriptedServer> service = outsideService();
    applyProxySettings(explicitProxy(mode, proxy.port(), user, password));

    ChatClient client(m_random, service->base());
    const Outcome outcome = settle(client.request(QStringLiteral("/api/auth/options")));
    // The outcome's text is printed on failure, which tells a proxy error from a service error.
    QVERIFY2(outcome.value, qPrintable(outcome.text));
    QCOMPARE(service->received.size(), 1);
    // Proxy credentials are meant for the proxy hop and must not be passed on to the service.
    // Header names are looked up in lower case.
    QVERIFY(!service->received.first().headers.contains("proxy-authorization"));
    // A direct request would reach the service just as well, so only the proxy's own log proves
    // the route. The log is printed if the entry is missing.
    QVERIFY2(proxy.forwarded(m_outside.toString(), service->base().port()), proxy.log());
    // The password went to the proxy only, and the proxy logs none.
    QVERIFY(password.isEmpty() || !proxy.log().contains(password.toUtf8()));
}

void NetworkProxyTest::proxiedSocket_data()
{
    addProxyRows();
}

// The live connection uses QWebSocket rather than the request path, so its use of the proxy is
// proved separately.
void NetworkProxyTest::proxiedSocket()
{
    QFETCH(ProxyMode, mode);
    QFETCH(QString, user);
    QFETCH(QString, password);
    SKIP_WITHOUT_OUTSIDE_ADDRESS();
    const ProxyEnvironment environment;
    ProxyProcess proxy(kindOf(mode), user, password);
    QVERIFY(proxy.start());
    QWebSocketServer service(QStringLiteral("service"), QWebSocketServer::NonSecureMode);
    // No port is given, so the system picks a free one, which is read back below.
    QVERIFY(service.listen(m_outside));
    QSignalSpy accepted(&service, &QWebSocketServer::newConnection);
    applyProxySettings(explicitProxy(mode, proxy.port(), user, password));

    QUrl base;
    base.setScheme(QStringLiteral("http"));
    base.setHost(m_outside.toString());
    base.setPort(service.serverPort());
    ChatClient client(m_random, base);
    QObject owner;
    QWebSocket *socket = client.connect(0, &owner);
    // Attaching the spy after connect returns is early enough, since the handshake finishes only
    // once the event loop runs in wait.
    QSignalSpy connected(socket, &QWebSocket::connected);
    QVERIFY(connected.wait());
    // One accepted connection at the service, together with the proxy's log entry below, shows the
    // whole path.
    QCOMPARE(accepted.size(), 1);
    QVERIFY2(proxy.forwarded(m_outside.toString(), service.serverPort()), proxy.log());
}

// An empty given password means that no login is sent at all. Missing and wrong credentials lead
// to the same text, while a proxy that is not running has its own.
void NetworkProxyTest::refusals_data()
{
    QTest::addColumn<ProxyMode>("mode");
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("text");

    QTest::newRow("tinyproxy without login")
        << ProxyMode::Http << QString() << true << QStringLiteral("代理需要登录");
    QTest::newRow("microsocks without user")
        << ProxyMode::Socks5 << QString() << true << QStringLiteral("代理需要登录");
    QTest::newRow("microsocks with a wrong password")
        << ProxyMode::Socks5 << QStringLiteral("wrong") << true << QStringLiteral("代理需要登录");
    // The password is right here, so the stopped proxy is the only reason left for the failure.
    QTest::newRow("tinyproxy stopped") << ProxyMode::Http << QStringLiteral("right") << false
                                       << QStringLiteral("无法经代理连接，请检查代理设置");
    QTest::newRow("microsocks stopped") << ProxyMode::Socks5 << QStringLiteral("right") << false
                                        << QStringLiteral("无法经代理连接，请检查代理设置");
}

// A proxy that refuses, or is not there, is a transport failure, and nothing reaches the
// service around it: neither a request nor the live connection.
void NetworkProxyTest::refusals()
{
    QFETCH(ProxyMode, mode);
    QFETCH(QString, given);
    QFETCH(bool, running);
    QFETCH(QString, text);
    SKIP_WITHOUT_OUTSIDE_ADDRESS();
    const ProxyEnvironment environment;
    // The proxy always demands this login; the row decides what the client offers.
    ProxyProcess proxy(kindOf(mode), QStringLiteral("carol"), QStringLiteral("right"));
    QVERIFY(startThenStop(proxy, !running));
    const std::unique_ptr<ScriptedServer> service = outsideService();
    // Requests and live connections go to two servers, so each kind of traffic can be checked for
    // leaks by itself.
    QWebSocketServer liveService(QStringLiteral("service"), QWebSocketServer::NonSecureMode);
    QVERIFY(liveService.listen(m_outside));
    QSignalSpy accepted(&liveService, &QWebSocketServer::newConnection);
    // The user is left out together with the password, so the row without a login sends neither.
    applyProxySettings(explicitProxy(mode, proxy.port(),
                                     given.isEmpty() ? QString() : QStringLiteral("carol"), given));

    ChatClient client(m_random, service->base());
    const Outcome outcome = settle(client.request(QStringLiteral("/api/auth/options")));
    QCOMPARE(outcome.kind, QStringLiteral("TransportError"));
    QCOMPARE(outcome.text, text);

    // Same host as the request service, with only the port changed to that of the WebSocket
    // server.
    QUrl liveBase = service->base();
    liveBase.setPort(liveService.serverPort());
    ChatClient liveClient(m_random, liveBase);
    QObject owner;
    QWebSocket *socket = liveClient.connect(0, &owner);
    // The name error belongs to both a getter and a signal, so the overload has to be picked by
    // its argument type.
    QSignalSpy failed(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
    QVERIFY(failed.wait());
    // Looked at only after both attempts have failed, so a direct fallback by either one would
    // show up here.
    QVERIFY(service->received.isEmpty());
    QVERIFY(accepted.isEmpty());
}

void NetworkProxyTest::noProxyGoesDirect()
{
    SKIP_WITHOUT_OUTSIDE_ADDRESS();
    // Lists the service's own address, which makes it the exception to the explicit proxy applied
    // below.
    const ProxyEnvironment environment({{"no_proxy", m_outside.toString().toUtf8()}});
    ProxyProcess proxy(ProxyProcess::Kind::Http);
    // The proxy really runs, so an unused proxy is the result of no_proxy and not of a failed
    // connection.
    QVERIFY(proxy.start());
    const std::unique_ptr<ScriptedServer> service = outsideService();
    applyProxySettings(explicitProxy(ProxyMode::Http, proxy.port()));

    ChatClient client(m_random, service->base());
    const Outcome outcome = settle(client.request(QStringLiteral("/api/auth/options")));
    QVERIFY2(outcome.value, qPrintable(outcome.text));
    QCOMPARE(service->received.size(), 1);
    // The request succeeds either way; the missing log entry is what shows that it went direct.
    QVERIFY(!proxy.forwarded(m_outside.toString(), service->base().port()));
}

// The last column counts the requests that arrive at the service: one through a working proxy,
// none when the proxy refuses or is gone.
void NetworkProxyTest::testTriesTheChosenProxy_data()
{
    QTest::addColumn<ProxyMode>("mode");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("reached");

    QTest::newRow("tinyproxy") << ProxyMode::Http << QStringLiteral("right") << true
                               << QStringLiteral("代理可用") << 1;
    QTest::newRow("microsocks") << ProxyMode::Socks5 << QStringLiteral("right") << true
                                << QStringLiteral("代理可用") << 1;
    QTest::newRow("login missing")
        << ProxyMode::Http << QString() << true << QStringLiteral("代理需要登录") << 0;
    QTest::newRow("proxy not there") << ProxyMode::Socks5 << QStringLiteral("right") << false
                                     << QStringLiteral("无法经代理连接，请检查代理设置") << 0;
}

// The test uses the settings on the page, not the ones in force.
void NetworkProxyTest::testTriesTheChosenProxy()
{
    QFETCH(ProxyMode, mode);
    QFETCH(QString, password);
    QFETCH(bool, running);
    QFETCH(QString, answer);
    QFETCH(int, reached);
    SKIP_WITHOUT_OUTSIDE_ADDRESS();
    const ProxyEnvironment environment;
    ProxyProcess proxy(kindOf(mode), QStringLiteral("dave"), QStringLiteral("right"));
    QVERIFY(startThenStop(proxy, !running));
    const std::unique_ptr<ScriptedServer> service = outsideService();
    // Puts a direct connection in force. If the test used that instead of its argument, the
    // failing rows would reach the service and count 1 rather than 0.
    applyProxySettings(ProxySettings {ProxyMode::None});

    // An empty password stands for a missing login, so the user is dropped as well.
    const QString user = password.isEmpty() ? QString() : QStringLiteral("dave");
    QCOMPARE(await(testProxy(explicitProxy(mode, proxy.port(), user, password), service->base())),
             answer);
    QCOMPARE(service->received.size(), reached);
    // The list is empty in the failing rows, and first() needs at least one element.
    if (reached)
        QCOMPARE(service->received.first().target, QByteArray("/api/auth/options"));
}

// Creates a QCoreApplication without any GUI, so the tests have the event loop their sockets need
// and run without a display.
QTEST_GUILESS_MAIN(NetworkProxyTest)
#include "network_proxy_test.moc"
