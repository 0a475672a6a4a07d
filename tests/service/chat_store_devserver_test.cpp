#include "await.h"
#include "chat_store_test_support.h"
#include "devserver_process.h"
#include "devserver_sign_in.h"
#include "memory_platform.h"
#include "platform/encrypted_secure_store.h"
#include "platform/settings_preferences.h"
#include "platform/system_services.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;

// The store against the real devserver, faults injected through its test controls.
class ChatStoreDevServerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void conversationEndToEnd();
    void droppedSocketCatchesUpOverHttp();
    void pendingSurvivesOutageAndClientRestart();
    void newTimelineStartsOver();
    void outboxThroughOutageAndRefusal();

private:
    // storage: "--memory" unless it names "--data"; port: 0 picks a free one.
    bool startServer(const QStringList &storage = {}, const QString &port = QStringLiteral("0"));
    std::unique_ptr<ChatStore> makeStore();
    json call(const QString &path, std::optional<json> body = std::nullopt);
    // Starts this program again as the client of the test's device and returns its report.
    static json runDevice(const json &order);
    // The service's newest page, as ids in order.
    QStringList serviceIds();
    static QStringList ids(const std::vector<json> &messages, std::size_t last);

    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_platform;
    std::shared_ptr<FastTimers> m_timers;
    QString m_token;
    std::unique_ptr<ChatClient> m_control;
};

void ChatStoreDevServerTest::initTestCase()
{
    // The device's preferences and secure store, as the program names them.
    QCoreApplication::setOrganizationName(QStringLiteral("zhixiu"));
    QCoreApplication::setApplicationName(QStringLiteral("zhixiu"));
}

void ChatStoreDevServerTest::init()
{
    m_platform = MemoryPlatform();
    m_timers = std::make_shared<FastTimers>();
    m_timers->frozen = {ChatTimer::Heartbeat, ChatTimer::Watchdog};
    QVERIFY2(startServer(), qPrintable(m_server->errors()));
}

bool ChatStoreDevServerTest::startServer(const QStringList &storage, const QString &port)
{
    m_control.reset();
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--port"), port, QStringLiteral("--test-control"),
                     QStringLiteral("--user"), QStringLiteral("alice:alice-pass-1"),
                     QStringLiteral("--companion-delay-ms"), QStringLiteral("20"),
                     QStringLiteral("--keepalive-ms"), QStringLiteral("0")}
        + storage);
    if (!m_server->start())
        return false;
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    m_control->setTimeLimits({2000ms, 2000ms, 300ms});
    m_token = signInTestAccount(*m_control);
    m_control->restoreSignIn(m_token);
    return true;
}

void ChatStoreDevServerTest::cleanup()
{
    m_control.reset();
    m_server.reset();
    drain();
}

json ChatStoreDevServerTest::call(const QString &path, std::optional<json> body)
{
    return await(m_control->request(path, std::move(body)));
}

std::unique_ptr<ChatStore> ChatStoreDevServerTest::makeStore()
{
    return storeSignedIn(m_server->origin(), m_token, m_platform.platform(), m_timers);
}

QStringList ChatStoreDevServerTest::ids(const std::vector<json> &messages, std::size_t last)
{
    QStringList found;
    const std::size_t first = messages.size() > last ? messages.size() - last : 0;
    for (std::size_t i = first; i < messages.size(); ++i)
        found << QString::fromStdString(messages[i].at("id"));
    return found;
}

QStringList ChatStoreDevServerTest::serviceIds()
{
    const json page = call(QStringLiteral("/api/chat/messages"));
    std::vector<json> messages(page.at("messages").begin(), page.at("messages").end());
    return ids(messages, messages.size());
}

void ChatStoreDevServerTest::conversationEndToEnd()
{
    auto store = makeStore();
    await(store->initialize());
    QTRY_VERIFY(store->connected());
    await(store->send(QStringLiteral("你好，芷岫"), std::nullopt));
    QVERIFY(store->pending().empty());
    // The companion reads the message, then answers quoting it.
    QTRY_VERIFY_WITH_TIMEOUT(store->messages().size() >= 2, 10000);
    QTRY_VERIFY(store->messages().front().at("agent_read_at").is_string());
    const json &reply = store->messages().back();
    QCOMPARE(shown(reply.at("author")), QStringLiteral("zhixiu"));
    QVERIFY(QString::fromStdString(reply.at("text")).contains(QStringLiteral("你好，芷岫")));
    QCOMPARE(ids(store->messages(), 50), serviceIds());
    store->dispose();
}

void ChatStoreDevServerTest::droppedSocketCatchesUpOverHttp()
{
    m_timers->frozen << ChatTimer::Reconnect;
    auto store = makeStore();
    await(store->initialize());
    QTRY_VERIFY(store->connected());
    QTRY_VERIFY(!store->syncing());
    call(QStringLiteral("/api/test/drop-sockets"), json::object());
    QTRY_VERIFY(!store->connected());
    // The first step, 2 s, give or take its 20 % jitter.
    QCOMPARE(m_timers->of(ChatTimer::Reconnect).size(), 1);
    QVERIFY(m_timers->of(ChatTimer::Reconnect).front() >= 1600ms);
    QVERIFY(m_timers->of(ChatTimer::Reconnect).front() <= 2400ms);

    json seed = json::object();
    seed["count"] = 150;
    seed["author"] = "zhixiu";
    const qint64 cursor = call(QStringLiteral("/api/test/seed-messages"), seed).at("cursor");
    // Pages of 100 and 50 events.
    await(store->synchronize());
    QCOMPARE(store->cursor(), cursor);
    QCOMPARE(store->messages().size(), std::size_t(150));
    QCOMPARE(ids(store->messages(), 50), serviceIds());

    await(store->resume());
    QTRY_VERIFY(store->connected());
    QCOMPARE(store->cursor(), cursor);
    store->dispose();
}

void ChatStoreDevServerTest::pendingSurvivesOutageAndClientRestart()
{
    // The service keeps its data in a folder, so it can go down and come back at the same origin.
    QTemporaryDir serviceData;
    const QStringList storage {QStringLiteral("--data"), serviceData.path()};
    QVERIFY2(startServer(storage), qPrintable(m_server->errors()));
    const QString origin = m_server->origin().toString();
    const QString token = m_token;
    const json device = {{"origin", origin.toStdString()}, {"token", token.toStdString()}};

    // A first run leaves the session in the device cache.
    const json opened = runDevice(device);
    QVERIFY(opened.at("loaded").get<bool>());
    QVERIFY(opened.at("error").is_null());

    m_server->stop();
    json order = device;
    order["send"] = "断网时写的";
    const json offline = runDevice(order);
    QVERIFY(!offline.at("error").is_null());
    QCOMPARE(shown(offline.at("timeline_id")), shown(opened.at("timeline_id")));
    QCOMPARE(offline.at("pending").size(), std::size_t(1));
    const json clientMessageId = offline.at("pending").front();

    QVERIFY2(startServer(storage, QString::number(m_server->origin().port())),
             qPrintable(m_server->errors()));
    QCOMPARE(m_server->origin().toString(), origin);
    order = device;
    order["retry"] = true;
    const json delivered = runDevice(order);
    QCOMPARE(shown(delivered.at("restored")), shown(json::array({clientMessageId})));
    QCOMPARE(shown(delivered.at("pending")), QStringLiteral("[]"));
    QVERIFY(platform::SettingsPreferences()
                .keys(QStringLiteral("zhixiu."))
                .filter(QStringLiteral(".pending."))
                .isEmpty());

    int copies = 0;
    const json page = call(QStringLiteral("/api/chat/messages"));
    for (const json &m : page.at("messages")) {
        if (m.value("client_message_id", json()) == clientMessageId) {
            ++copies;
            QCOMPARE(shown(m.at("text")), QStringLiteral("断网时写的"));
        }
    }
    QCOMPARE(copies, 1);
}

void ChatStoreDevServerTest::newTimelineStartsOver()
{
    auto store = makeStore();
    await(store->initialize());
    QTRY_VERIFY(store->connected());
    await(store->send(QStringLiteral("旧时间线"), std::nullopt));
    QTRY_VERIFY_WITH_TIMEOUT(store->messages().size() >= 2, 10000);
    store->saveDraft(QStringLiteral("草稿"));
    const QString before = store->timelineId();
    QTRY_VERIFY(store->cursor() > 0);

    const json fresh = call(QStringLiteral("/api/test/new-timeline"), json::object());
    await(store->initialize());
    QCOMPARE(store->timelineId(), QString::fromStdString(fresh.at("timeline_id")));
    QVERIFY(store->timelineId() != before);
    QVERIFY(store->messages().empty());
    QCOMPARE(store->cursor(), 0);
    QCOMPARE(store->draft(), QString());

    // A new start while the store runs is noticed on its own, here by a catch-up.
    QTRY_VERIFY(store->connected());
    const json later = call(QStringLiteral("/api/test/new-timeline"), json::object());
    runDetached(store->synchronize());
    QTRY_COMPARE(store->timelineId(), QString::fromStdString(later.at("timeline_id")));
    store->dispose();
}

namespace {

QStringList statesOf(const ChatStore &store)
{
    QStringList states;
    for (const ChatStore::Outgoing &entry : store.outbox())
        states << shown(entry.record.at("text")) + QStringLiteral(": ") + entry.state;
    return states;
}

} // namespace

void ChatStoreDevServerTest::outboxThroughOutageAndRefusal()
{
    m_timers->frozen << ChatTimer::Reconnect;
    auto store = makeStore();
    await(store->initialize());
    QTRY_VERIFY(store->connected());
    QSignalSpy announced(store.get(), &ChatStore::outboxChanged);
    QStringList seen;
    connect(store.get(), &ChatStore::outboxChanged, this,
            [&] { seen << statesOf(*store).join(QLatin1Char('|')); });

    // The service stops answering; each send runs into its time limit and stays on the device.
    call(QStringLiteral("/api/test/outage"), json {{"seconds", 4}});
    for (const char *text : {"一", "二", "三"})
        runDetached(store->send(QString::fromUtf8(text), std::nullopt));
    QCOMPARE(store->outbox().size(), std::size_t(3));
    QTRY_VERIFY_WITH_TIMEOUT(
        !statesOf(*store).join(QLatin1Char('|')).contains(QStringLiteral("发送中")), 10000);
    QVERIFY(seen.contains(QStringLiteral("一: 发送中")));
    // At its end the service cuts the live connection too; no reconnect is due yet.
    QTRY_VERIFY_WITH_TIMEOUT(!store->connected(), 10000);
    QCOMPARE(statesOf(*store),
             (QStringList {QStringLiteral("一: 等待网络"), QStringLiteral("二: 等待网络"),
                           QStringLiteral("三: 等待网络")}));
    QVERIFY(!call(QStringLiteral("/api/test/outage")).at("active").get<bool>());

    await(store->resume());
    QTRY_VERIFY(store->connected());
    QCOMPARE(statesOf(*store),
             (QStringList {QStringLiteral("一: 发送失败：网络错误"),
                           QStringLiteral("二: 发送失败：网络错误"),
                           QStringLiteral("三: 发送失败：网络错误")}));

    // Room for one more message today: the first goes, the second is refused and the third,
    // never overtaking it, is not tried.
    call(QStringLiteral("/api/test/quota"), json {{"limit", 1}});
    await(store->retryAll());
    // The service's own words.
    const QString refusal = QStringLiteral("二: 发送失败：今日消息额度已用完，请明天再来。");
    QCOMPARE(statesOf(*store), (QStringList {refusal, QStringLiteral("三: 发送失败：网络错误")}));
    const QString refused = store->outbox().front().clientMessageId;
    QVERIFY(store->deletePending(refused));
    QCOMPARE(statesOf(*store), QStringList {QStringLiteral("三: 发送失败：网络错误")});
    QVERIFY(m_platform.preferences->keys(QStringLiteral("zhixiu."))
                .filter(QStringLiteral(".pending.") + refused)
                .isEmpty());

    call(QStringLiteral("/api/test/quota"), json {{"limit", nullptr}});
    await(store->retryAll());
    QVERIFY(store->outbox().empty());
    QCOMPARE(seen.last(), QString());
    QVERIFY(announced.size() >= 6);

    // The service holds each written message once, in the order written; the deleted one never.
    QStringList texts;
    const json page = call(QStringLiteral("/api/chat/messages"));
    for (const json &m : page.at("messages")) {
        if (m.contains("client_message_id"))
            texts << shown(m.at("text"));
    }
    QCOMPARE(texts, (QStringList {QStringLiteral("一"), QStringLiteral("三")}));
    store->dispose();
}

namespace {

constexpr char deviceFlag[] = "--device-run";

json pendingIds(const ChatStore &store)
{
    json ids = json::array();
    for (const json &record : store.pending())
        ids.push_back(record.at("client_message_id"));
    return ids;
}

// One start of the client on this device (the HOME and XDG folders it inherits) with the real
// preferences and secure store. Its order comes as one JSON line on standard input: "origin",
// "token", then optionally "send" (a text) and "retry" (every restored record). Its report is
// one JSON line on standard output.
int deviceRun()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zhixiu"));
    QCoreApplication::setApplicationName(QStringLiteral("zhixiu"));
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return 2;
    const json order = json::parse(input.readLine().toStdString());

    auto random = std::make_shared<platform::SystemRandom>();
    auto *client = new ChatClient(random, QUrl(shown(order.at("origin"))));
    client->restoreSignIn(shown(order.at("token")));
    client->setTimeLimits({1000ms, 1000ms, 300ms});
    auto store
        = std::make_unique<ChatStore>(client, platform::EncryptedSecureStore::createDefault(),
                                      std::make_shared<platform::SettingsPreferences>(), random);
    client->setParent(store.get());

    await(store->initialize());
    json report = json::object();
    report["loaded"] = store->loaded();
    report["error"] = store->error() ? json(store->error()->toStdString()) : json();
    report["timeline_id"] = store->timelineId().toStdString();
    report["restored"] = pendingIds(*store);
    if (order.contains("send"))
        await(store->send(shown(order.at("send")), std::nullopt));
    if (order.value("retry", false)) {
        for (const json &id : report["restored"])
            await(store->retry(shown(id)));
    }
    report["pending"] = pendingIds(*store);

    // The last cache write, so the next start finds this one's session.
    QSignalSpy written(store.get(), &ChatStore::writesSettled);
    store->dispose();
    if (written.isEmpty() && !written.wait(10000))
        return 3;
    store.reset();
    drain();
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

} // namespace

json ChatStoreDevServerTest::runDevice(const json &order)
{
    QProcess run;
    run.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(deviceFlag)});
    run.write(QByteArray::fromStdString(order.dump() + "\n"));
    run.closeWriteChannel();
    const bool finished = run.waitForFinished(60000);
    const QByteArray out = run.readAllStandardOutput().trimmed();
    if (!finished || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        throw std::runtime_error("device run failed: " + run.readAllStandardError().toStdString());
    return json::parse(out.mid(out.lastIndexOf('\n') + 1).toStdString());
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], deviceFlag) == 0)
        return deviceRun();
    ChatStoreDevServerTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "chat_store_devserver_test.moc"
