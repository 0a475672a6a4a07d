#include "await.h"
#include "memory_platform.h"
#include "model_test_support.h"
#include "models/personal_models.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "service/errors.h"
#include "service/shared_outcome.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

const QString timeline = QStringLiteral("t1");

bool isModelCall(const ReceivedRequest &request)
{
    return request.target.startsWith("/api/models/");
}

} // namespace

// The worker against a scripted service and a scripted endpoint: its stored record, its start,
// its saves and how it treats results the service refuses.
class PersonalModelsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void endpointAddress_data();
    void endpointAddress();
    void sharedOutcome();
    void storedRecordIsReadTolerantly_data();
    void storedRecordIsReadTolerantly();
    void startIsSharedAndAFailedOneForgotten();
    void emptyKeyCallsNothing();
    void saveRefusals_data();
    void saveRefusals();
    void failedRouteRestoresTheRecord_data();
    void failedRouteRestoresTheRecord();
    void failedWriteLeavesPollingOn();
    void refusedResults_data();
    void refusedResults();
    void jobIdStaysOnePathSegment();
    void saveWaitsForTheRunningJob();
    void detachStopsPollingUntilResumed();

private:
    std::unique_ptr<PersonalModels> makeWorker();
    QString storageKey() const
    {
        return QStringLiteral("zhixiu.models.") + ChatClient::originOf(m_service->base())
            + QLatin1Char('.') + timeline;
    }
    ModelProfile endpointProfile(const QString &key = QStringLiteral("sk-unit")) const
    {
        return ModelProfile {m_endpoint->base().toString() + QStringLiteral("/v1"),
                             QStringLiteral("m1"), key, QStringLiteral("openai")};
    }
    // Enabled with the endpoint profile as "custom", written as the screen would have.
    void storeEnabledRecord(const QString &key = QStringLiteral("sk-unit"));

    MemoryPlatform m_device;
    std::unique_ptr<ScriptedServer> m_service;
    std::unique_ptr<ScriptedServer> m_endpoint;
    std::unique_ptr<ChatClient> m_client;
    // What the scripted service answers.
    json m_job;
    int m_resultStatus = 200;
    int m_routeStatus = 200;
};

void PersonalModelsTest::init()
{
    m_device = MemoryPlatform();
    m_job = nullptr;
    m_resultStatus = 200;
    m_routeStatus = 200;
    m_service = std::make_unique<ScriptedServer>();
    m_service->script = [this](const ReceivedRequest &request) {
        if (request.target == "/api/models/next")
            return ScriptedReply {
                200, QByteArray::fromStdString(json {{"job", m_job}, {"enabled", true}}.dump())};
        // The service moves on once a result came, whatever it made of it.
        if (request.target.startsWith("/api/models/results/")) {
            m_job = nullptr;
            return ScriptedReply {m_resultStatus, "{}"};
        }
        if (request.target == "/api/models/route")
            return ScriptedReply {m_routeStatus, "{}"};
        return ScriptedReply {200, "{}"};
    };
    m_endpoint = std::make_unique<ScriptedServer>();
    m_endpoint->script = [](const ReceivedRequest &) {
        return completion("ok");
    };
    m_client = std::make_unique<ChatClient>(m_device.random, m_service->base());
    m_client->restoreSignIn(QStringLiteral("token-1"));
}

void PersonalModelsTest::cleanup()
{
    m_client.reset();
    m_service.reset();
    m_endpoint.reset();
    drain();
}

std::unique_ptr<PersonalModels> PersonalModelsTest::makeWorker()
{
    return std::make_unique<PersonalModels>(m_client.get(), m_device.secureStore,
                                            m_device.preferences, m_device.random,
                                            std::make_shared<FastModelPoll>());
}

void PersonalModelsTest::storeEnabledRecord(const QString &key)
{
    json profiles = json::object();
    for (const auto &[id, profile] : PersonalModels::presets())
        profiles[id.toStdString()] = profile.toJson();
    profiles["custom"] = endpointProfile(key).toJson();
    m_device.secureStore->values.insert(
        storageKey(),
        QString::fromStdString(
            json {{"enabled", true}, {"selected", "custom"}, {"profiles", profiles}}.dump()));
}

void PersonalModelsTest::endpointAddress_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("endpoint");
    const QString refused;
    QTest::newRow("version") << "https://api.example.com/v1"
                             << "https://api.example.com/v1/chat/completions";
    QTest::newRow("slashes and blanks") << "  https://api.example.com/v1///  "
                                        << "https://api.example.com/v1/chat/completions";
    QTest::newRow("already complete") << "https://api.example.com/v1/chat/completions/"
                                      << "https://api.example.com/v1/chat/completions";
    QTest::newRow("localhost") << "http://localhost:8080/v1"
                               << "http://localhost:8080/v1/chat/completions";
    QTest::newRow("127.0.0.1") << "http://127.0.0.1/v1"
                               << "http://127.0.0.1/v1/chat/completions";
    QTest::newRow("::1") << "http://[::1]:9/v1"
                         << "http://[::1]:9/v1/chat/completions";
    QTest::newRow("http elsewhere") << "http://api.example.com/v1" << refused;
    QTest::newRow("user information") << "https://me:pw@api.example.com/v1" << refused;
    QTest::newRow("query") << "https://api.example.com/v1?a=1" << refused;
    QTest::newRow("fragment") << "https://api.example.com/v1#a" << refused;
    QTest::newRow("other scheme") << "ftp://api.example.com/v1" << refused;
    QTest::newRow("no scheme") << "api.example.com/v1" << refused;
    QTest::newRow("empty") << "" << refused;
}

void PersonalModelsTest::endpointAddress()
{
    QFETCH(QString, base);
    QFETCH(QString, endpoint);
    const ModelProfile profile {base, QStringLiteral("m"), QString()};
    try {
        QCOMPARE(profile.endpoint().toString(), endpoint);
    } catch (const FormatError &error) {
        QVERIFY2(endpoint.isEmpty(), error.what());
        QCOMPARE(error.text(), QStringLiteral("接口请使用 HTTPS 地址，本地服务可使用 HTTP"));
    }
}

void PersonalModelsTest::sharedOutcome()
{
    // Waiters before and after the outcome get the same value.
    auto value = std::make_unique<SharedOutcome<int>>();
    QCoro::Task<int> early = value->wait();
    value->succeed(7);
    value->succeed(8);
    QCOMPARE(await(std::move(early)), 7);
    QCOMPARE(await(value->wait()), 7);

    auto failing = std::make_unique<SharedOutcome<>>();
    QCoro::Task<void> waiting = failing->wait();
    failing->fail(std::make_exception_ptr(TransportError(QStringLiteral("x"))));
    QVERIFY_THROWS_EXCEPTION(TransportError, await(std::move(waiting)));

    // An owner that goes away does not leave its waiters hanging.
    auto abandoned = std::make_unique<SharedOutcome<>>();
    QCoro::Task<void> left = abandoned->wait();
    abandoned.reset();
    QVERIFY_THROWS_EXCEPTION(OutcomeAbandoned, await(std::move(left)));
}

void PersonalModelsTest::storedRecordIsReadTolerantly_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("customModel");
    QTest::addColumn<QString>("tquKey");
    QTest::newRow("not JSON") << "{"
                              << "tqu" << false << "deepseek-flash"
                              << "";
    QTest::newRow("wrong types")
        << R"({"enabled":"yes","selected":"elsewhere","profiles":{"custom":{"base":1,"model":"x"},)"
           R"("tqu":{"base":"https://a.example/v1","model":"m","key":"k"}}})"
        << "tqu" << false << "deepseek-flash"
        << "k";
    QTest::newRow("mistyped key") << R"({"enabled":true,"selected":"custom","profiles":{"custom":)"
                                     R"({"base":"https://a.example/v1","model":"m","key":5}}})"
                                  << "custom" << true << "deepseek-flash"
                                  << "";
    QTest::newRow("profiles not an object")
        << R"({"enabled":true,"selected":"custom","profiles":[]})"
        << "custom" << true << "deepseek-flash"
        << "";
    QTest::newRow("format defaults")
        << R"({"enabled":false,"selected":"custom","profiles":{"custom":)"
           R"({"base":"https://a.example/v1","model":"m2"},"ghost":{"base":"b","model":"m"}}})"
        << "custom" << false << "m2"
        << "";
}

void PersonalModelsTest::storedRecordIsReadTolerantly()
{
    QFETCH(QString, record);
    QFETCH(QString, selected);
    QFETCH(bool, enabled);
    QFETCH(QString, customModel);
    QFETCH(QString, tquKey);
    m_device.secureStore->values.insert(storageKey(), record);
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QCOMPARE(worker->selected(), selected);
    QCOMPARE(worker->enabled(), enabled);
    QCOMPARE(worker->profiles().size(), std::size_t(2));
    QCOMPARE(worker->profiles().at(QStringLiteral("custom")).model, customModel);
    QCOMPARE(worker->profiles().at(QStringLiteral("custom")).format, QStringLiteral("deepseek"));
    QCOMPARE(worker->profiles().at(QStringLiteral("tqu")).key, tquKey);
}

void PersonalModelsTest::startIsSharedAndAFailedOneForgotten()
{
    m_device.secureStore->failReads = true;
    auto worker = makeWorker();
    QVERIFY_THROWS_EXCEPTION(platform::SecureStoreError, await(worker->initialize(timeline)));
    QVERIFY(!worker->storageKey());

    // Tried again, once for both callers, with the first caller's timeline.
    m_device.secureStore->failReads = false;
    QCoro::Task<void> first = worker->initialize(timeline);
    QCoro::Task<void> second = worker->initialize(QStringLiteral("t2"));
    await(std::move(second));
    await(std::move(first));
    QCOMPARE(worker->storageKey(), storageKey());
}

void PersonalModelsTest::emptyKeyCallsNothing()
{
    storeEnabledRecord(QStringLiteral("   "));
    auto worker = makeWorker();
    QSignalSpy polls(worker.get(), &PersonalModels::changed);
    await(worker->initialize(timeline));
    QTRY_VERIFY(polls.count() >= 3);
    QCOMPARE(worker->status(), QStringLiteral("请先在本机填写个人密钥"));
    QVERIFY(std::none_of(m_service->received.cbegin(), m_service->received.cend(), isModelCall));
    QVERIFY(m_endpoint->received.isEmpty());
}

void PersonalModelsTest::saveRefusals_data()
{
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("limit");
    const qint64 none = -1;
    const QString local = QStringLiteral("http://127.0.0.1:9/v1");
    QTest::newRow("not started") << false << false << local << "m"
                                 << "k"
                                 << "请先连接聊天服务" << none;
    QTest::newRow("plain http elsewhere") << true << true << "http://api.example.com/v1"
                                          << "m"
                                          << "k"
                                          << "接口请使用 HTTPS 地址，本地服务可使用 HTTP" << none;
    QTest::newRow("blank key") << true << true << local << "m"
                               << "  "
                               << "请填写密钥和模型名称" << none;
    QTest::newRow("blank model") << true << true << local << ""
                                 << "k"
                                 << "请填写密钥和模型名称" << none;
    QTest::newRow("line break in key") << true << true << local << "m"
                                       << "k\r\nX-Other: 1"
                                       << "密钥和模型名称不能包含控制字符" << none;
    QTest::newRow("control character in model, switched off")
        << true << false << local << "m\x01"
        << ""
        << "密钥和模型名称不能包含控制字符" << none;
    QTest::newRow("daily limit not positive") << true << false << local << "m"
                                              << "k"
                                              << "每日 token 上限请填写正整数" << qint64(0);
}

void PersonalModelsTest::saveRefusals()
{
    QFETCH(bool, started);
    QFETCH(bool, enabled);
    QFETCH(QString, base);
    QFETCH(QString, model);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QFETCH(qint64, limit);
    auto worker = makeWorker();
    if (started)
        await(worker->initialize(timeline));
    ModelProfile profile {base, model, key};
    if (limit >= 0)
        profile.dailyTokenLimit = limit;
    try {
        await(worker->save(enabled, QStringLiteral("custom"), profile));
        QFAIL("saved");
    } catch (const ServiceError &refusal) {
        QCOMPARE(refusal.text(), error);
    }
    QVERIFY(!m_device.secureStore->values.contains(storageKey()));
    QCOMPARE(countOf(m_service->received, "/api/models/route"), 0);
}

void PersonalModelsTest::failedRouteRestoresTheRecord_data()
{
    QTest::addColumn<bool>("storedBefore");
    QTest::newRow("record before") << true;
    QTest::newRow("no record before") << false;
}

void PersonalModelsTest::failedRouteRestoresTheRecord()
{
    QFETCH(bool, storedBefore);
    if (storedBefore)
        storeEnabledRecord();
    const std::optional<QString> before = storedBefore
        ? std::optional<QString>(m_device.secureStore->values.value(storageKey()))
        : std::nullopt;
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    m_routeStatus = 500;
    QVERIFY_THROWS_EXCEPTION(
        MessageError,
        await(worker->save(false, QStringLiteral("tqu"),
                           ModelProfile {QStringLiteral("https://b.example/v1"),
                                         QStringLiteral("m"), QStringLiteral("k2")})));
    QCOMPARE(m_device.secureStore->values.contains(storageKey()), storedBefore);
    if (before)
        QCOMPARE(m_device.secureStore->values.value(storageKey()), *before);
    QCOMPARE(worker->enabled(), storedBefore);
    QCOMPARE(worker->profiles().at(QStringLiteral("tqu")).key, QString());
}

void PersonalModelsTest::failedWriteLeavesPollingOn()
{
    storeEnabledRecord();
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    m_device.secureStore->failWrites = true;
    QVERIFY_THROWS_EXCEPTION(platform::SecureStoreError,
                             await(worker->save(true, QStringLiteral("custom"),
                                                endpointProfile(QStringLiteral("sk-new")))));
    // Polling goes on with what was stored.
    const int before = countOf(m_service->received, "/api/models/next");
    QTRY_VERIFY(countOf(m_service->received, "/api/models/next") > before + 1);
    QCOMPARE(countOf(m_service->received, "/api/models/route"), 0);
}

void PersonalModelsTest::refusedResults_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("kept");
    QTest::newRow("413 for good") << 413 << false;
    QTest::newRow("400 for good") << 400 << false;
    QTest::newRow("503 for now") << 503 << true;
    QTest::newRow("429 for now") << 429 << true;
    QTest::newRow("408 for now") << 408 << true;
    // A late result counts as delivered.
    QTest::newRow("410 too late") << 410 << false;
}

void PersonalModelsTest::refusedResults()
{
    QFETCH(int, status);
    QFETCH(bool, kept);
    storeEnabledRecord();
    m_resultStatus = status;
    m_job = {{"id", "j1"}, {"payload", {{"messages", json::array()}}}, {"claim", 1}};
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QTRY_VERIFY(countOf(m_service->received, "/api/models/results/j1") >= 1);
    if (kept) {
        // Tried again at every poll, before anything else.
        QTRY_VERIFY(countOf(m_service->received, "/api/models/results/j1") >= 3);
    } else {
        const int next = countOf(m_service->received, "/api/models/next");
        QTRY_VERIFY(countOf(m_service->received, "/api/models/next") >= next + 3);
        QCOMPARE(countOf(m_service->received, "/api/models/results/j1"), 1);
    }
    QCOMPARE(m_endpoint->received.size(), 1);
}

void PersonalModelsTest::jobIdStaysOnePathSegment()
{
    storeEnabledRecord();
    m_job = {{"id", "j/../../auth/logout?x=1#f"},
             {"payload", {{"messages", json::array()}}},
             {"claim", 1}};
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QTRY_VERIFY(std::any_of(m_service->received.cbegin(), m_service->received.cend(),
                            [](const ReceivedRequest &each) {
                                return each.target.startsWith("/api/models/results/");
                            }));
    QCOMPARE(
        countOf(m_service->received, "/api/models/results/j%2F..%2F..%2Fauth%2Flogout%3Fx%3D1%23f"),
        1);
}

void PersonalModelsTest::saveWaitsForTheRunningJob()
{
    storeEnabledRecord();
    m_endpoint->script = [](const ReceivedRequest &) {
        return ScriptedReply {.held = true};
    };
    m_job = {{"id", "j1"}, {"payload", {{"messages", json::array()}}}, {"claim", 1}};
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QTRY_COMPARE(m_endpoint->heldCount(), 1);
    QCOMPARE(worker->status(), QStringLiteral("正在请求模型"));
    try {
        await(worker->save(false, QStringLiteral("tqu"),
                           worker->profiles().at(QStringLiteral("tqu"))));
        QFAIL("saved");
    } catch (const StateError &refusal) {
        QCOMPARE(refusal.text(), QStringLiteral("当前请求完成后再切换接口"));
    }
    m_endpoint->release(completion("done"));
    QTRY_COMPARE(countOf(m_service->received, "/api/models/results/j1"), 1);
    QTRY_VERIFY(!worker->runningJobId());
    await(worker->save(false, QStringLiteral("tqu"), worker->profiles().at(QStringLiteral("tqu"))));
    QVERIFY(!worker->enabled());
}

void PersonalModelsTest::detachStopsPollingUntilResumed()
{
    storeEnabledRecord();
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QTRY_VERIFY(countOf(m_service->received, "/api/models/next") >= 2);
    await(worker->detach());
    // The goodbye is the last word: neither the timer nor an announced job polls after it.
    await(worker->poll());
    await(worker->poll());
    QCOMPARE(m_service->received.last().target, QByteArray("/api/models/detach"));
    QCOMPARE(countOf(m_service->received, "/api/models/detach"), 1);
    const json body = json::parse(m_service->received.last().body.toStdString());
    QVERIFY(body == json({{"device", worker->deviceId().toStdString()}}));

    // The sign-out did not go through: polling goes on.
    const int before = countOf(m_service->received, "/api/models/next");
    worker->resume();
    QTRY_VERIFY(countOf(m_service->received, "/api/models/next") > before);
}

QTEST_GUILESS_MAIN(PersonalModelsTest)
#include "personal_models_test.moc"
