#include "await.h"
#include "chat_store_test_support.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "platform/settings_preferences.h"
#include "service/chat_client.h"
#include "service/chat_store.h"

#include <QTemporaryDir>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;

// The store against the real devserver, faults injected through its test controls.
class ChatStoreDevServerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void conversationEndToEnd();
    void droppedSocketCatchesUpOverHttp();
    void pendingSurvivesOutageAndRestart();
    void newTimelineStartsOver();

private:
    // preferences: the device's preferences store; the in-memory one unless given.
    std::unique_ptr<ChatStore> makeStore(std::shared_ptr<platform::Preferences> preferences
                                         = nullptr);
    json call(const QString &path, std::optional<json> body = std::nullopt);
    // The service's newest page, as ids in order.
    QStringList serviceIds();
    static QStringList ids(const std::vector<json> &messages, std::size_t last);

    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_platform;
    std::shared_ptr<FastTimers> m_timers;
    QString m_token;
    std::unique_ptr<ChatClient> m_control;
};

void ChatStoreDevServerTest::init()
{
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                     QStringLiteral("alice:alice-pass-1"), QStringLiteral("--companion-delay-ms"),
                     QStringLiteral("20"), QStringLiteral("--keepalive-ms"), QStringLiteral("0")});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_platform = MemoryPlatform();
    m_timers = std::make_shared<FastTimers>();
    m_timers->frozen = {ChatTimer::Heartbeat, ChatTimer::Watchdog};
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    m_control->setTimeLimits({2000ms, 2000ms, 300ms});
    json login = json::object();
    login["username"] = "alice";
    login["password"] = "alice-pass-1";
    login["native"] = true;
    m_token = QString::fromStdString(call(QStringLiteral("/api/auth/login"), login).at("token"));
    m_control->token = m_token;
}

void ChatStoreDevServerTest::cleanup()
{
    m_control.reset();
    m_server.reset();
}

json ChatStoreDevServerTest::call(const QString &path, std::optional<json> body)
{
    return await(m_control->request(path, std::move(body)));
}

std::unique_ptr<ChatStore>
ChatStoreDevServerTest::makeStore(std::shared_ptr<platform::Preferences> preferences)
{
    if (!preferences)
        preferences = m_platform.preferences;
    auto *client = new ChatClient(m_platform.random, m_server->origin());
    client->token = m_token;
    client->setTimeLimits({1000ms, 1000ms, 300ms});
    auto store = std::make_unique<ChatStore>(client, m_platform.secureStore, m_platform.preferences,
                                             m_platform.random, m_timers);
    client->setParent(store.get());
    return store;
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
    QCOMPARE(m_timers->of(ChatTimer::Reconnect), (QList<std::chrono::milliseconds> {2s}));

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

void ChatStoreDevServerTest::pendingSurvivesOutageAndRestart()
{
    // The device's preferences on disk, opened afresh by the restarted client.
    QTemporaryDir device;
    const QString ini = device.filePath(QStringLiteral("preferences.ini"));
    QString clientMessageId;
    {
        auto store = makeStore(std::make_shared<platform::SettingsPreferences>(ini));
        await(store->initialize());
        QTRY_VERIFY(store->connected());
        QTRY_VERIFY(!store->syncing());
        json outage = json::object();
        outage["seconds"] = 3;
        call(QStringLiteral("/api/test/outage"), outage);
        await(store->send(QStringLiteral("断网时写的"), std::nullopt));
        QCOMPARE(store->pending().size(), std::size_t(1));
        clientMessageId = QString::fromStdString(store->pending().front().at("client_message_id"));
        store->dispose();
    }
    // The same device data, a new store and client, once the service answers again.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            try {
                call(QStringLiteral("/api/chat/session"));
                return true;
            } catch (const std::exception &) {
                return false;
            }
        }(),
        10000);
    auto store = makeStore(std::make_shared<platform::SettingsPreferences>(ini));
    await(store->initialize());
    QCOMPARE(store->pending().size(), std::size_t(1));
    await(store->retry(clientMessageId));
    await(store->retry(clientMessageId));
    QVERIFY(store->pending().empty());

    int copies = 0;
    const json page = call(QStringLiteral("/api/chat/messages"));
    for (const json &m : page.at("messages")) {
        if (m.value("client_message_id", std::string()) == clientMessageId.toStdString())
            ++copies;
    }
    QCOMPARE(copies, 1);
    store->dispose();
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
    store->dispose();
}

QTEST_GUILESS_MAIN(ChatStoreDevServerTest)
#include "chat_store_devserver_test.moc"
