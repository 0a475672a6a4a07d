#include "await.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "model_test_support.h"
#include "models/personal_models.h"
#include "platform/encrypted_secure_store.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "session/session.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("alice-pass-1");
// With a "/" that JSON may spell "\/", which a pass over the raw answer alone would miss.
const QString key = QStringLiteral("sk-e2e/secret-123");

json failureObject()
{
    return {{"error",
             {{"type", "client_request_failed"},
              {"message", "本机未收到完整模型结果，请检查接口、网络或浏览器跨域设置"}}}};
}

json jobPayload()
{
    return json::parse(R"({"model": "ignored",
        "messages": [{"role": "user", "content": "hi"},
                     {"role": "assistant", "content": "a", "reasoning_content": "r"}],
        "thinking": {"type": "enabled"}, "reasoning_effort": "high",
        "stream": true, "stream_options": {"include_usage": true}})");
}

} // namespace

// The worker with the real devserver handing out jobs and a scripted model endpoint.
class PersonalModelsDevServerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void oneJobEndToEnd();
    void withdrawnJobIsAborted();
    void endpointFailures_data();
    void endpointFailures();
    void deliveryDuringOutageHappensOnce();
    void signOutDetachesAndForgets();
    void jobWithoutResultIsWithdrawn();

private:
    json call(const QString &path, std::optional<json> body = std::nullopt);
    // A worker of a second client of the account, switched on with the scripted endpoint.
    std::unique_ptr<PersonalModels> enabledWorker(const QUrl &endpointBase);
    json results() { return call(QStringLiteral("/api/test/model-results")).at("results"); }
    json enqueue()
    {
        return call(QStringLiteral("/api/test/model-jobs"), json {{"payload", jobPayload()}});
    }

    QTemporaryDir m_data;
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ScriptedServer> m_endpoint;
    MemoryPlatform m_device;
    std::unique_ptr<ChatClient> m_control;
    std::unique_ptr<ChatClient> m_client;
};

void PersonalModelsDevServerTest::init()
{
    QVERIFY(m_data.isValid());
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--data"), m_data.path(),
                     QStringLiteral("--user"), user + QLatin1Char(':') + password,
                     QStringLiteral("--companion-delay-ms"), QStringLiteral("20"),
                     QStringLiteral("--keepalive-ms"), QStringLiteral("0")});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_device = MemoryPlatform();
    m_endpoint = std::make_unique<ScriptedServer>();
    m_control = std::make_unique<ChatClient>(m_device.random, m_server->origin());
    await(m_control->signIn(user, password));
}

void PersonalModelsDevServerTest::cleanup()
{
    m_client.reset();
    m_control.reset();
    m_server.reset();
    m_endpoint.reset();
    drain();
}

json PersonalModelsDevServerTest::call(const QString &path, std::optional<json> body)
{
    return await(m_control->request(path, std::move(body)));
}

std::unique_ptr<PersonalModels> PersonalModelsDevServerTest::enabledWorker(const QUrl &endpointBase)
{
    m_client = std::make_unique<ChatClient>(m_device.random, m_server->origin());
    m_client->restoreSignIn(*m_control->token());
    // Short, so that an outage shows soon, yet long enough for a busy machine.
    m_client->setTimeLimits({std::chrono::milliseconds(1000)});
    auto worker = std::make_unique<PersonalModels>(m_client.get(), m_device.secureStore,
                                                   m_device.preferences, m_device.random,
                                                   std::make_shared<FastModelPoll>());
    const json session = call(QStringLiteral("/api/chat/session"));
    await(worker->initialize(QString::fromStdString(session.at("timeline_id"))));
    await(worker->save(true, QStringLiteral("custom"),
                       ModelProfile {endpointBase.toString() + QStringLiteral("/v1/"),
                                     QStringLiteral(" m1 "), QStringLiteral(" ") + key,
                                     QStringLiteral("openai")}));
    return worker;
}

void PersonalModelsDevServerTest::oneJobEndToEnd()
{
    m_endpoint->script = [](const ReceivedRequest &) {
        // Echoes the key plainly and JSON-escaped.
        return ScriptedReply {200, R"({"choices": [{"index": 0, "message": {"role": "assistant",
            "content": "echo sk-e2e/secret-123"}}], "escaped": "sk-e2e\/secret-123"})"};
    };
    auto worker = enabledWorker(m_endpoint->base());
    QTRY_COMPARE(worker->status(), QStringLiteral("本机已就绪"));
    const json job = enqueue();
    QTRY_COMPARE(results().size(), std::size_t(1));

    QCOMPARE(m_endpoint->received.size(), 1);
    const ReceivedRequest &sent = m_endpoint->received.first();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.target, QByteArray("/v1/chat/completions"));
    QCOMPARE(sent.headers.value("authorization"), "Bearer " + key.toUtf8());
    const json body = json::parse(sent.body.toStdString());
    QVERIFY(body.at("stream") == json(false));
    QVERIFY(body.at("model") == json("m1"));
    QVERIFY(body.at("reasoning_effort") == json("high"));
    QVERIFY(!body.contains("stream_options"));
    QVERIFY(!body.contains("thinking"));
    QVERIFY(!body.at("messages").at(1).contains("reasoning_content"));

    const json result = results().at(0);
    QVERIFY(result.at("id") == job.at("id"));
    QVERIFY(result.at("claim") == job.at("claim"));
    QVERIFY(result.at("device") == json(worker->deviceId().toStdString()));
    QVERIFY(result.at("status") == json(200));
    QVERIFY(result.at("response").at("choices").at(0).at("message").at("content")
            == json("echo [redacted]"));
    QVERIFY(result.at("response").at("escaped") == json("[redacted]"));

    // A routed account's message becomes a job, and its result the companion's reply.
    call(QStringLiteral("/api/chat/messages"),
         json {{"client_message_id", "c1"},
               {"channel", "app"},
               {"text", "你好"},
               {"reply_to_message_id", nullptr},
               {"asset_id", nullptr}});
    QTRY_COMPARE(results().size(), std::size_t(2));
    QCOMPARE(m_endpoint->received.size(), 2);
    const json asked = json::parse(m_endpoint->received.last().body.toStdString());
    QVERIFY(asked.at("messages").back().at("content") == json("你好"));
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            const json page = call(QStringLiteral("/api/chat/messages"));
            return page.at("messages").size() == 2
                && page.at("messages").back().at("text") == "echo [redacted]";
        }(),
        10000);

    // The device's log names both jobs, never what they said nor the key.
    QCOMPARE(worker->jobLog()->entries().size(), std::size_t(2));
    QVERIFY(worker->jobLog()->entries().front().done);
    QCOMPARE(worker->jobLog()->entries().front().model, QStringLiteral("m1"));
    for (const QVariant &value : std::as_const(m_device.preferences->values)) {
        for (const QString &said : {key, QStringLiteral("你好"), QStringLiteral("echo")})
            QVERIFY2(!value.toString().contains(said), qPrintable(said));
    }

    // The key stayed on the device.
    m_server->stop();
    QDirIterator files(m_data.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY2(!bytes.contains("secret-123"), qPrintable(file.fileName()));
    }
    QVERIFY(!m_server->errors().contains(QStringLiteral("secret-123")));
}

void PersonalModelsDevServerTest::withdrawnJobIsAborted()
{
    m_endpoint->script = [](const ReceivedRequest &) {
        return ScriptedReply {.held = true};
    };
    auto worker = enabledWorker(m_endpoint->base());
    const json job = enqueue();
    QTRY_COMPARE(m_endpoint->openHeldCount(), 1);
    QTRY_COMPARE(worker->status(), QStringLiteral("正在请求模型"));
    call(QStringLiteral("/api/test/model-jobs/") + QString::fromStdString(job.at("id"))
             + QStringLiteral("/withdraw"),
         json::object());
    // The next poll sees the job gone and drops the request with its connection.
    QTRY_COMPARE(m_endpoint->openHeldCount(), 0);
    QTRY_VERIFY(!worker->runningJobId());
    QSignalSpy polls(worker.get(), &PersonalModels::changed);
    QTRY_VERIFY(polls.count() >= 3);
    QVERIFY(results().empty());
    QTRY_COMPARE(worker->status(), QStringLiteral("本机已就绪"));
    // A result that comes after all counts as delivered and changes nothing.
    const json late
        = call(QStringLiteral("/api/models/results/") + QString::fromStdString(job.at("id")),
               json {{"device", "d"},
                     {"claim", job.at("claim")},
                     {"status", 200},
                     {"response", json::object()}});
    QVERIFY(late == json({{"accepted", false}, {"expired", true}}));
    QVERIFY(results().empty());
}

void PersonalModelsDevServerTest::endpointFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::newRow("down") << "down" << 502;
    QTest::newRow("HTML 500") << "html" << 500;
    QTest::newRow("302 not followed") << "redirect" << 502;
    QTest::newRow("over the cap") << "large" << 502;
    QTest::newRow("not an object") << "array" << 200;
}

void PersonalModelsDevServerTest::endpointFailures()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QUrl base = m_endpoint->base();
    if (kind == QLatin1String("down")) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base.setPort(closed.serverPort());
    }
    const QByteArray elsewhere = m_endpoint->base().toString().toUtf8() + "/elsewhere";
    m_endpoint->script = [kind, elsewhere](const ReceivedRequest &) {
        if (kind == QLatin1String("html"))
            return ScriptedReply {500, "<html>oops</html>", "text/html"};
        if (kind == QLatin1String("redirect"))
            return ScriptedReply {.status = 302, .location = elsewhere};
        if (kind == QLatin1String("array"))
            return ScriptedReply {200, "[1, 2]"};
        const QByteArray filler(PersonalModels::answerLimit + 1024, 'x');
        return ScriptedReply {200, R"({"filler": ")" + filler + R"("})"};
    };
    auto worker = enabledWorker(base);
    enqueue();
    QTRY_COMPARE(results().size(), std::size_t(1));
    const json result = results().at(0);
    QVERIFY(result.at("status") == json(status));
    QVERIFY(result.at("response") == failureObject());
    QCOMPARE(m_endpoint->received.size(), kind == QLatin1String("down") ? 0 : 1);
}

void PersonalModelsDevServerTest::deliveryDuringOutageHappensOnce()
{
    m_endpoint->script = [](const ReceivedRequest &) {
        return ScriptedReply {.held = true};
    };
    auto worker = enabledWorker(m_endpoint->base());
    enqueue();
    QTRY_COMPARE(m_endpoint->openHeldCount(), 1);
    call(QStringLiteral("/api/test/outage"), json {{"seconds", 1.5}});
    m_endpoint->release(completion("late but sure"));
    QTRY_COMPARE(worker->status(), QStringLiteral("等待恢复与芷岫的连接"));
    QTRY_COMPARE_WITH_TIMEOUT(results().size(), std::size_t(1), 15000);
    QTRY_COMPARE(worker->status(), QStringLiteral("本机已就绪"));
    QSignalSpy polls(worker.get(), &PersonalModels::changed);
    QTRY_VERIFY(polls.count() >= 3);
    QCOMPARE(results().size(), std::size_t(1));
    QVERIFY(results().at(0).at("response").at("choices").at(0).at("message").at("content")
            == json("late but sure"));
}

void PersonalModelsDevServerTest::signOutDetachesAndForgets()
{
    auto *client = new ChatClient(m_device.random, m_server->origin());
    await(client->signIn(user, password));
    // The real encrypted store: what a later start of the program finds is what it reads.
    platform::Platform device = m_device.platform();
    device.secureStore = platform::EncryptedSecureStore::createDefault();
    Session session(device, client, std::make_shared<FastModelPoll>());
    PersonalModels &worker = session.personalModels();
    await(session.store().initialize());
    QTRY_VERIFY(worker.storageKey());
    // A record of an earlier timeline of this origin, as a sign-in before this one left it.
    const QString older = QStringLiteral("zhixiu.models.") + client->origin() + ".older";
    await(device.secureStore->write(older, QStringLiteral("{}")));
    m_device.preferences->setBoolean(QStringLiteral("zhixiu.modelRecords.") + older, true);
    // A job and no device to take it: the conversation says a reply waits for one.
    enqueue();
    QTRY_VERIFY(session.store().modelWaiting());
    await(worker.save(true, QStringLiteral("custom"),
                      ModelProfile {m_endpoint->base().toString(), QStringLiteral("m1"), key,
                                    QStringLiteral("none")}));
    const auto attached = [this, id = json(worker.deviceId().toStdString())] {
        const json devices = call(QStringLiteral("/api/test/model-devices")).at("devices");
        return std::find(devices.begin(), devices.end(), id) != devices.end();
    };
    QTRY_VERIFY(attached());
    QTRY_VERIFY(!session.store().modelWaiting());
    QTRY_COMPARE(results().size(), std::size_t(1));

    const QString current = *worker.storageKey();
    QVERIFY(await(platform::EncryptedSecureStore::createDefault()->read(current)));

    QCOMPARE(await(session.leave()), Session::LeaveResult::SignedOut);
    QVERIFY(!attached());
    QVERIFY(!worker.enabled());
    const std::shared_ptr<platform::SecureStore> later
        = platform::EncryptedSecureStore::createDefault();
    for (const QString &key : {current, older})
        QVERIFY2(!await(later->read(key)), qPrintable(key));
    QVERIFY(m_device.preferences->keys(QStringLiteral("zhixiu.modelRecords.")).isEmpty());
    session.dispose();
}

void PersonalModelsDevServerTest::jobWithoutResultIsWithdrawn()
{
    DevServerProcess server({QStringLiteral("--test-control"), QStringLiteral("--user"),
                             user + QLatin1Char(':') + password,
                             QStringLiteral("--model-job-timeout-ms"), QStringLiteral("300")});
    QVERIFY2(server.start(), qPrintable(server.errors()));
    m_control = std::make_unique<ChatClient>(m_device.random, server.origin());
    await(m_control->signIn(user, password));
    call(QStringLiteral("/api/models/route"), json {{"enabled", true}});
    const json job = enqueue();
    const auto next = [this] {
        return call(QStringLiteral("/api/models/next"), json {{"device", "d1"}});
    };
    QVERIFY(next().at("job").at("id") == job.at("id"));
    QTRY_VERIFY(next().at("job").is_null());
    const json late
        = call(QStringLiteral("/api/models/results/") + QString::fromStdString(job.at("id")),
               json {{"device", "d1"},
                     {"claim", job.at("claim")},
                     {"status", 200},
                     {"response", json::object()}});
    QVERIFY(late.at("expired") == json(true));
    QVERIFY(results().empty());
    m_control.reset();
}

QTEST_GUILESS_MAIN(PersonalModelsDevServerTest)
#include "personal_models_devserver_test.moc"
