#include "await.h"
#include "memory_platform.h"
#include "model_test_support.h"
#include "models/personal_models.h"
#include "proxy_process.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "service/network_proxy.h"
#include "tls_site.h"

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

const QString timeline = QStringLiteral("t1");
const QString completionPath = QStringLiteral("/v1/chat/completions");

} // namespace

Q_DECLARE_METATYPE(ProxyMode)

// A model job on an endpoint outside this machine's loopback, with the device's proxy set: the
// endpoint is reached through the proxy, or directly when no_proxy names it, and never around a
// proxy that is not there. The service itself is on loopback, which no proxy ever carries.
class PersonalModelsProxyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void jobFollowsTheProxySetting_data();
    void jobFollowsTheProxySetting();

private:
    QTemporaryDir m_certificates;
    QHostAddress m_outside;
};

void PersonalModelsProxyTest::initTestCase()
{
    m_outside = outsideAddress();
    if (m_outside.isNull())
        QSKIP("this machine has no address besides loopback");
    QVERIFY(TlsSite::makeCertificates(m_certificates.path(), {m_outside.toString()}));
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.addCaCertificates(m_certificates.filePath(QStringLiteral("ca.pem")));
    QSslConfiguration::setDefaultConfiguration(trust);
}

void PersonalModelsProxyTest::cleanup()
{
    applyProxySettings(ProxySettings {ProxyMode::None});
    qunsetenv("no_proxy");
    drain();
}

void PersonalModelsProxyTest::jobFollowsTheProxySetting_data()
{
    QTest::addColumn<ProxyMode>("mode");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("bypassed");
    QTest::addColumn<bool>("answered");

    QTest::newRow("tinyproxy with login") << ProxyMode::Http << true << false << true;
    QTest::newRow("microsocks with user") << ProxyMode::Socks5 << true << false << true;
    QTest::newRow("no_proxy names the endpoint") << ProxyMode::Http << true << true << true;
    QTest::newRow("tinyproxy stopped") << ProxyMode::Http << false << false << false;
    QTest::newRow("microsocks stopped") << ProxyMode::Socks5 << false << false << false;
}

void PersonalModelsProxyTest::jobFollowsTheProxySetting()
{
    QFETCH(ProxyMode, mode);
    QFETCH(bool, running);
    QFETCH(bool, bypassed);
    QFETCH(bool, answered);
    ProxyProcess proxy(mode == ProxyMode::Http ? ProxyProcess::Kind::Http
                                               : ProxyProcess::Kind::Socks5,
                       QStringLiteral("worker"), QStringLiteral("w0rker-pass"));
    QVERIFY(proxy.start());
    if (!running)
        proxy.stop();
    if (bypassed)
        qputenv("no_proxy", m_outside.toString().toUtf8());
    applyProxySettings(ProxySettings {mode, QStringLiteral("127.0.0.1"), proxy.port(),
                                      QStringLiteral("worker"), QStringLiteral("w0rker-pass")});

    TlsSite endpoint(m_certificates.path());
    endpoint.route(completionPath.toUtf8(),
                   {.headers = {"Content-Type: application/json"}, .body = completion("ok").body});
    QVERIFY(endpoint.listen(m_outside));
    QUrl base;
    base.setScheme(QStringLiteral("https"));
    base.setHost(m_outside.toString());
    base.setPort(endpoint.port());
    base.setPath(QStringLiteral("/v1"));

    json job = {{"id", "j1"}, {"payload", {{"messages", json::array()}}}, {"claim", 1}};
    std::optional<json> result;
    ScriptedServer service;
    service.script = [&](const ReceivedRequest &request) {
        if (request.target == "/api/models/next")
            return ScriptedReply {
                200, QByteArray::fromStdString(json {{"job", job}, {"enabled", true}}.dump())};
        if (request.target == "/api/models/results/j1") {
            job = nullptr;
            result = json::parse(request.body.toStdString(), nullptr, false);
        }
        return ScriptedReply {200, "{}"};
    };
    MemoryPlatform device;
    ChatClient client(device.random, service.base());
    client.restoreSignIn(QStringLiteral("token-1"));
    const ModelProfile profile {base.toString(), QStringLiteral("m1"), QStringLiteral("sk-unit"),
                                QStringLiteral("openai")};
    json profiles = json::object();
    profiles["custom"] = profile.toJson();
    device.secureStore->values.insert(
        QStringLiteral("zhixiu.models.") + ChatClient::originOf(service.base()) + QLatin1Char('.')
            + timeline,
        QString::fromStdString(
            json {{"enabled", true}, {"selected", "custom"}, {"profiles", profiles}}.dump()));
    PersonalModels worker(&client, device.secureStore, device.preferences, device.random,
                          std::make_shared<FastModelPoll>());
    await(worker.initialize(timeline));

    QTRY_VERIFY(result.has_value());
    const bool failed = result->contains("response") && (*result)["response"].contains("error");
    QCOMPARE(!failed, answered);
    QCOMPARE(endpoint.requests().size(), answered ? 1 : 0);
    QCOMPARE(proxy.forwarded(m_outside.toString(), endpoint.port()), answered && !bypassed);
    // Nothing went around the proxy that was not there.
    if (!running)
        QCOMPARE(endpoint.connections(), 0);
}

QTEST_GUILESS_MAIN(PersonalModelsProxyTest)
#include "personal_models_proxy_test.moc"
