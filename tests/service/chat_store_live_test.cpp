/*
 * Checks how the chat store keeps its live connection: back-off after losses, bad frames, silent
 * sockets, tickets and resuming. FakeLiveService answers on the loopback interface, treats each
 * socket as its plan says and records the requests, while FastTimers notes the delays the store
 * asks for, so that waits of a minute can be checked without sitting through them. A test sets the
 * plan, the jitter and the frozen timers before it calls start(), because start() already
 * initializes the store and with it the first connection attempt. Afterwards it compares the noted
 * delays and requests with the state the store reports.
 */
#include "await.h"
#include "chat_store_test_support.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QWebSocket>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;

namespace {

// What the fake service does with each socket it admits.
enum class SocketPlan { CloseAtOnce, ReadyThenClose, ReadyThenSilence, ReadyThenBadFrame };

// A loopback service with just the endpoints start-up needs and a socket that follows a plan.
class FakeLiveService : public QObject
{
public:
    SocketPlan plan = SocketPlan::ReadyThenSilence;
    // Sent only under ReadyThenBadFrame, and only while binaryFrame is false.
    QString badFrame;
    bool binaryFrame = false;
    // Turns development_identity off in the session reply, upon which the store fetches a ticket
    // for its socket.
    bool ticketMode = false;
    bool ticketRefusal = false;
    int meStatus = 200;
    int ticketsIssued = 0;
    int eventRequests = 0;
    // One entry per admitted socket in order of arrival, including those closed at once.
    QList<QUrl> socketUrls;

    FakeLiveService()
    {
        // The handlers read the fields anew at each request, so a test can set them after
        // construction.
        m_server.route(QStringLiteral("/api/chat/session"), [this] {
            return QJsonObject {{"timeline_id", "t1"}, {"development_identity", !ticketMode}};
        });
        m_server.route(QStringLiteral("/api/chat/messages"), [] {
            return QJsonObject {{"cursor", 0}, {"has_more", false}, {"messages", QJsonArray()}};
        });
        m_server.route(QStringLiteral("/api/chat/events"), [this] {
            ++eventRequests;
            return QJsonObject {{"events", QJsonArray()}};
        });
        m_server.route(QStringLiteral("/api/auth/ws-ticket"), [this] {
            if (ticketRefusal)
                return QHttpServerResponse(QJsonObject(), QHttpServerResponse::StatusCode(500));
            // Counted before use, so the first ticket is "ticket-1"; a refused request leaves the
            // count alone.
            ++ticketsIssued;
            return QHttpServerResponse(
                QJsonObject {{"ticket", QStringLiteral("ticket-%1").arg(ticketsIssued)}});
        });
        m_server.route(QStringLiteral("/api/auth/me"), [this] {
            return QHttpServerResponse(QJsonObject(), QHttpServerResponse::StatusCode(meStatus));
        });
        // Taking the upgrade request without answering hands it to the WebSocket side.
        m_server.route(QStringLiteral("/api/chat/ws"),
                       [](const QHttpServerRequest &, QHttpServerResponder &&) {});
        // Without a port given, the system picks a free one, which base() then passes on to the
        // clients.
        m_port = m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QAbstractHttpServer::newWebSocketConnection, this,
                         [this] { admit(); });
    }

    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }

private:
    void admit()
    {
        // Takes whatever is waiting, as one signal may find more than one connection in the queue.
        while (m_server.hasPendingWebSocketConnections()) {
            std::unique_ptr<QWebSocket> socket = m_server.nextPendingWebSocketConnection();
            socketUrls << socket->requestUrl();
            // Sent ahead of a bad frame too, so that the frame hits a connection the store already
            // counts as up.
            if (plan != SocketPlan::CloseAtOnce)
                socket->sendTextMessage(QStringLiteral(R"({"type":"sync.ready"})"));
            if (plan == SocketPlan::ReadyThenBadFrame) {
                if (binaryFrame)
                    socket->sendBinaryMessage(QByteArray("{}"));
                else
                    socket->sendTextMessage(badFrame);
            }
            if (plan == SocketPlan::CloseAtOnce || plan == SocketPlan::ReadyThenClose)
                socket->close();
            // Destroying a socket ends its connection, so sockets are kept for the life of the
            // service. The silent plan depends on it: the store must see an open connection that
            // says nothing.
            m_sockets.push_back(std::move(socket));
        }
    }

    QHttpServer m_server;
    quint16 m_port = 0;
    std::vector<std::unique_ptr<QWebSocket>> m_sockets;
};

} // namespace

class ChatStoreLiveTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void backoffSequence_data();
    void backoffSequence();
    void readyResetsBackoff();
    void badFrameIsALoss_data();
    void badFrameIsALoss();
    void staleConnectionIsReplaced();
    void ticketPerAttempt_data();
    void ticketPerAttempt();
    void ticketRefused_data();
    void ticketRefused();
    void resumeReconnectsAtOnce();
    void resumeWhileFreshOnlyCatchesUp();

private:
    std::unique_ptr<ChatStore> start();

    MemoryPlatform m_platform;
    std::unique_ptr<FakeLiveService> m_service;
    std::shared_ptr<FastTimers> m_timers;
    // The store's random source: it draws only the reconnect jitter here.
    std::shared_ptr<FixedRandom> m_jitter;
};

void ChatStoreLiveTest::init()
{
    m_platform = MemoryPlatform();
    m_service = std::make_unique<FakeLiveService>();
    m_timers = std::make_shared<FastTimers>();
    m_timers->frozen = {ChatTimer::Heartbeat, ChatTimer::Watchdog};
    m_jitter = std::make_shared<FixedRandom>();
    // The highest draw adds the full 20 %, which makes the first reconnect delay exactly 2400 ms
    // unless a test sets another byte.
    m_jitter->byte = char(0xFF);
}

std::unique_ptr<ChatStore> ChatStoreLiveTest::start()
{
    auto *client = new ChatClient(m_platform.random, m_service->base());
    client->restoreSignIn(QStringLiteral("tok-1"));
    // The client gets another random source, so its draws cannot shift the jitter.
    auto store = std::make_unique<ChatStore>(client, m_platform.secureStore, m_platform.preferences,
                                             m_jitter, m_timers);
    client->setParent(store.get());
    await(store->initialize());
    return store;
}

void ChatStoreLiveTest::backoffSequence_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<QList<qint64>>("milliseconds");
    // 2, 4, 8, 16, 32, 60, 60, 60 s, 20 % shorter or longer at the ends of the jitter.
    QTest::newRow("lowest draw") << 0x00 << QList<qint64> {1600,  3200,  6400,  12800,
                                                           25600, 48000, 48000, 48000};
    // The cap comes before the jitter: the sixth step would be 64 s, is cut to 60 s and then
    // stretched to 72 s, which is above the cap.
    QTest::newRow("highest draw") << 0xFF << QList<qint64> {2400,  4800,  9600,  19200,
                                                            38400, 72000, 72000, 72000};
}

void ChatStoreLiveTest::backoffSequence()
{
    QFETCH(int, byte);
    QFETCH(QList<qint64>, milliseconds);
    m_jitter->byte = char(byte);
    // Closing before "sync.ready" keeps an attempt from counting as a success, which would take
    // the delay back to its first step.
    m_service->plan = SocketPlan::CloseAtOnce;
    auto store = start();
    QTRY_VERIFY_WITH_TIMEOUT(m_timers->of(ChatTimer::Reconnect).size() >= 8, 10000);
    QList<qint64> delays;
    // Only the first eight, since more attempts may have been noted by the time the wait ends.
    for (const auto delay : m_timers->of(ChatTimer::Reconnect).mid(0, 8))
        delays << delay.count();
    QCOMPARE(delays, milliseconds);
    // From the next loss on the store waits for good, so the attempts come to rest.
    m_timers->frozen << ChatTimer::Reconnect;
    // Error and end of stream of one attempt count once: one reconnect per socket the service
    // saw, not one per signal.
    QTRY_COMPARE(m_timers->of(ChatTimer::Reconnect).size(), m_service->socketUrls.size());
    store->dispose();
    QVERIFY(!store->connected());
}

void ChatStoreLiveTest::readyResetsBackoff()
{
    m_service->plan = SocketPlan::ReadyThenClose;
    auto store = start();
    QTRY_VERIFY_WITH_TIMEOUT(m_timers->of(ChatTimer::Reconnect).size() >= 3, 10000);
    store->dispose();
    // Always the first step, 2 s, at the top of its jitter.
    for (const auto delay : m_timers->of(ChatTimer::Reconnect))
        QCOMPARE(delay, std::chrono::milliseconds(2400ms));
}

void ChatStoreLiveTest::badFrameIsALoss_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<bool>("binary");
    QTest::newRow("list") << "[1,2]" << false;
    // Valid JSON, but a bare string where the store needs an object.
    QTest::newRow("text value") << R"("sync.ready")" << false;
    QTest::newRow("not JSON") << "{type:" << false;
    // The seq inside the message does not make up for the one missing beside "type".
    QTest::newRow("created without seq")
        << R"({"type":"message.created","message":{"id":"a","seq":1}})" << false;
    // The empty text is not sent; the service sends "{}" as a binary message instead, so it is the
    // kind of frame that is wrong and not its JSON.
    QTest::newRow("binary") << QString() << true;
}

void ChatStoreLiveTest::badFrameIsALoss()
{
    QFETCH(QString, frame);
    QFETCH(bool, binary);
    m_service->plan = SocketPlan::ReadyThenBadFrame;
    m_service->badFrame = frame;
    m_service->binaryFrame = binary;
    // Holds the store after its first loss, so that the counts below stay at one.
    m_timers->frozen << ChatTimer::Reconnect;
    auto store = start();
    QTRY_COMPARE(m_timers->of(ChatTimer::Reconnect).size(), 1);
    QCOMPARE(m_timers->of(ChatTimer::Reconnect).front(), std::chrono::milliseconds(2400ms));
    QVERIFY(!store->connected());
    // The ready before the bad frame had set the count to 0, and the loss raised it to 1.
    QCOMPARE(store->reconnectAttempts(), 1);
}

void ChatStoreLiveTest::staleConnectionIsReplaced()
{
    // Every socket says "sync.ready" and then nothing, so each one goes stale in three ticks.
    m_service->plan = SocketPlan::ReadyThenSilence;
    // Thawed for this test alone, as it is the watchdog that notices the silence.
    m_timers->frozen.remove(ChatTimer::Watchdog);
    auto store = start();
    QTRY_VERIFY_WITH_TIMEOUT(m_service->socketUrls.size() >= 3, 5000);
    // A replaced connection also fetches events, to make up for what the silent one may have
    // missed.
    QVERIFY(m_service->eventRequests >= 2);
    QTRY_VERIFY(store->connected());
    QCOMPARE(store->reconnectAttempts(), 0);
    // The stale socket is replaced directly, without a back-off delay, and so the attempt count
    // stays at 0 as well.
    QVERIFY(m_timers->of(ChatTimer::Reconnect).isEmpty());
}

void ChatStoreLiveTest::ticketPerAttempt_data()
{
    QTest::addColumn<bool>("ticketMode");
    QTest::newRow("ticket mode") << true;
    QTest::newRow("no tickets") << false;
}

void ChatStoreLiveTest::ticketPerAttempt()
{
    QFETCH(bool, ticketMode);
    m_service->ticketMode = ticketMode;
    m_service->plan = SocketPlan::ReadyThenClose;
    auto store = start();
    QTRY_VERIFY_WITH_TIMEOUT(m_service->socketUrls.size() >= 3, 5000);
    store->dispose();
    for (int i = 0; i < 3; ++i) {
        const QUrlQuery query(m_service->socketUrls.at(i));
        QCOMPARE(m_service->socketUrls.at(i).path(), QStringLiteral("/api/chat/ws"));
        // The fake service reports cursor 0 and has no events, so nothing moves the starting point
        // between attempts.
        QCOMPARE(query.queryItemValue(QStringLiteral("after_seq")), QStringLiteral("0"));
        // The number rises with each attempt, which shows that a ticket is not used twice. Without
        // tickets, after_seq must be the only query item.
        if (ticketMode)
            QCOMPARE(query.queryItemValue(QStringLiteral("ticket")),
                     QStringLiteral("ticket-%1").arg(i + 1));
        else
            QCOMPARE(query.queryItems().size(), 1);
    }
    // One comparison for both rows: at least three tickets in ticket mode, fewer than three
    // without.
    QCOMPARE(m_service->ticketsIssued >= 3, ticketMode);
}

void ChatStoreLiveTest::ticketRefused_data()
{
    QTest::addColumn<int>("meStatus");
    QTest::addColumn<bool>("signsOut");
    QTest::newRow("token no longer valid") << 401 << true;
    QTest::newRow("token still valid") << 200 << false;
}

void ChatStoreLiveTest::ticketRefused()
{
    QFETCH(int, meStatus);
    QFETCH(bool, signsOut);
    // The ticket endpoint fails with 500, which says nothing about the sign-in. What /api/auth/me
    // answers decides: 401 signs out, 200 does not.
    m_service->ticketMode = true;
    m_service->ticketRefusal = true;
    m_service->meStatus = meStatus;
    m_timers->frozen << ChatTimer::Reconnect;
    int signedOut = 0;
    auto *client = new ChatClient(m_platform.random, m_service->base());
    client->restoreSignIn(QStringLiteral("tok-1"));
    client->onUnauthorized = [&] {
        ++signedOut;
    };
    // Built by hand instead of through start(), because onUnauthorized has to be in place before
    // initialize() makes the first attempt.
    ChatStore store(client, m_platform.secureStore, m_platform.preferences, m_platform.random,
                    m_timers);
    client->setParent(&store);
    await(store.initialize());
    // Either way the attempt is lost and retried with back-off.
    QTRY_COMPARE(m_timers->of(ChatTimer::Reconnect).size(), 1);
    QCOMPARE(signedOut, signsOut ? 1 : 0);
    // Without a ticket the store must not even open the socket.
    QVERIFY(m_service->socketUrls.isEmpty());
}

void ChatStoreLiveTest::resumeReconnectsAtOnce()
{
    m_service->plan = SocketPlan::ReadyThenClose;
    // With the timer held back, the next socket can be due only to resume().
    m_timers->frozen << ChatTimer::Reconnect;
    auto store = start();
    QTRY_COMPARE(m_timers->of(ChatTimer::Reconnect).size(), 1);
    // The catch-up after the first connection has to be over before the counts are taken, or its
    // request would be charged to resume().
    QTRY_VERIFY(!store->syncing());
    const auto sockets = m_service->socketUrls.size();
    const int events = m_service->eventRequests;
    await(store->resume());
    QTRY_COMPARE(m_service->socketUrls.size(), sockets + 1);
    // Exactly one catch-up request by the time the new socket is seen.
    QCOMPARE(m_service->eventRequests, events + 1);
}

void ChatStoreLiveTest::resumeWhileFreshOnlyCatchesUp()
{
    m_service->plan = SocketPlan::ReadyThenSilence;
    auto store = start();
    QTRY_VERIFY(store->connected());
    QTRY_VERIFY(!store->syncing());
    const int events = m_service->eventRequests;
    await(store->resume());
    // The socket has only just said "sync.ready", so resume() keeps it and asks for events once;
    // the socket count below stays at 1.
    QCOMPARE(m_service->eventRequests, events + 1);
    QCOMPARE(m_service->socketUrls.size(), 1);
    QVERIFY(store->connected());
}

QTEST_GUILESS_MAIN(ChatStoreLiveTest)
#include "chat_store_live_test.moc"
