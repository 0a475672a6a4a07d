// The devserver's live connection over a real QWebSocket on loopback: tickets, "sync.ready",
// replay and live events, the heartbeat, the demo companion and the injected faults.

#include "devserver_process.h"
#include "service_peer.h"

#include <QTcpSocket>
#include <QtTest>

#include <memory>

using zhixiu::testing::Answer;
using zhixiu::testing::DevServerProcess;
using zhixiu::testing::Json;
using zhixiu::testing::LiveSocket;
using zhixiu::testing::ServicePeer;

namespace {

// What refused() puts in the URL: no ticket, a made-up one, one just issued, or one that another
// socket has already used.
enum class Ticket { None, Unknown, Fresh, Reused };

// The two optional references are sent as explicit nulls, not left out.
Json outgoing(const std::string &clientMessageId, const std::string &text)
{
    return {{"client_message_id", clientMessageId},
            {"channel", "official"},
            {"text", text},
            {"reply_to_message_id", nullptr},
            {"asset_id", nullptr}};
}

// A frame without a type gives the empty default and does not match. The frame must be a JSON
// object, since value() throws on anything else.
bool isA(const Json &frame, const char *type)
{
    return frame.value("type", "") == type;
}

} // namespace

// The tests share one server and its two accounts; init() keeps them apart by giving alice a new
// timeline each time. Most open a LiveSocket, cause something over HTTP and then take the expected
// frames in order with next().
class DevServerRealtimeTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ServicePeer> m_peer;
    QString m_alice;
    QString m_bob;

    // A connected socket of alice's (or the token's account) that has taken its "sync.ready".
    std::unique_ptr<LiveSocket> connectLive(qint64 afterSeq = 0, QString token = {})
    {
        if (token.isEmpty())
            token = m_alice;
        auto live
            = std::make_unique<LiveSocket>(m_peer->socketUrl(m_peer->ticket(token), afterSeq));
        if (!live->next("sync.ready"))
            return nullptr;
        return live;
    }

    // Posts as alice and returns the stored message. Anything but a 201 gives a null Json, so a
    // later comparison with the live event fails.
    Json post(const std::string &clientMessageId, const std::string &text)
    {
        const Answer answer = m_peer->post(QStringLiteral("/api/chat/messages"),
                                           outgoing(clientMessageId, text), m_alice);
        return answer.status == 201 ? answer.json : Json();
    }

private Q_SLOTS:
    // The short intervals keep the tests quick: the companion reacts after 30 ms and a keep-alive
    // is due every 200 ms. Both logins are checked because bob's token is used to show what must
    // not reach another account.
    void initTestCase()
    {
        m_server = std::make_unique<DevServerProcess>(
            QStringList {"--user", "alice:alice-pass-1", "--user", "bob:bob-pass-12",
                         "--test-control", "--companion-delay-ms", "30", "--keepalive-ms", "200"});
        QVERIFY(m_server->start());
        m_peer = std::make_unique<ServicePeer>(m_server->origin());
        m_alice = m_peer->login("alice", "alice-pass-1");
        m_bob = m_peer->login("bob", "bob-pass-12");
        QVERIFY(!m_alice.isEmpty() && !m_bob.isEmpty());
    }

    // Qt Test runs this before each test function and before each data row. Sequence numbers can
    // then be written out in the tests, as the first event of the new timeline has seq 1. Only
    // alice's timeline is replaced.
    void init()
    {
        QCOMPARE(
            m_peer->post(QStringLiteral("/api/test/new-timeline"), Json::object(), m_alice).status,
            200);
    }

    // A null afterSeq leaves the parameter out of the URL. ticketSurvives marks the rows where the
    // refusal has another cause than the ticket, which must then still be good for a later
    // connection.
    void refused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("afterSeq");
        QTest::addColumn<Ticket>("ticket");
        QTest::addColumn<bool>("ticketSurvives");
        // The close code, or 0 when the upgrade itself is refused.
        QTest::addColumn<int>("closeCode");
        const QString ws = QStringLiteral("/api/chat/ws");
        // Close code 1008 of the WebSocket protocol. It can only be received after a completed
        // upgrade, unlike the refusal in the "other path" row.
        const int policy = QWebSocketProtocol::CloseCodePolicyViolated;
        QTest::newRow("no ticket") << ws << "0" << Ticket::None << false << policy;
        QTest::newRow("unknown ticket") << ws << "0" << Ticket::Unknown << false << policy;
        QTest::newRow("reused ticket") << ws << "0" << Ticket::Reused << false << policy;
        QTest::newRow("negative after_seq") << ws << "-1" << Ticket::Fresh << true << policy;
        QTest::newRow("no after_seq") << ws << QString() << Ticket::Fresh << true << policy;
        QTest::newRow("other path")
            << QStringLiteral("/api/chat/socket") << "0" << Ticket::Fresh << true << 0;
    }

    // Builds the URL of the row, expects the connection to end without a single frame, and then,
    // where the row says so, spends the same ticket on a correct URL.
    void refused()
    {
        QFETCH(QString, path);
        QFETCH(QString, afterSeq);
        QFETCH(Ticket, ticket);
        QFETCH(bool, ticketSurvives);
        QFETCH(int, closeCode);
        QString text;
        std::unique_ptr<LiveSocket> first;
        if (ticket == Ticket::Unknown)
            text = QStringLiteral("not-a-ticket");
        if (ticket == Ticket::Fresh || ticket == Ticket::Reused)
            text = m_peer->ticket(m_alice);
        // The first socket has to get as far as "sync.ready", which proves that the ticket was
        // accepted once. It stays open until the end of the function.
        if (ticket == Ticket::Reused) {
            first = std::make_unique<LiveSocket>(m_peer->socketUrl(text, 0));
            QVERIFY(first->next("sync.ready"));
        }
        // socketUrl() supplies scheme, host and path here; its query always has an after_seq, so
        // it is replaced as a whole below.
        QUrl url = m_peer->socketUrl(QString(), 0, path);
        QUrlQuery query;
        if (!afterSeq.isNull())
            query.addQueryItem(QStringLiteral("after_seq"), afterSeq);
        if (!text.isEmpty())
            query.addQueryItem(QStringLiteral("ticket"), text);
        url.setQuery(query);

        LiveSocket refusedSocket(url);
        QVERIFY(refusedSocket.waitClosed());
        QVERIFY(refusedSocket.frames.isEmpty());
        // With a close code the upgrade had succeeded first. With 0 the handshake itself failed,
        // so the connected signal was never seen and opened is still false.
        if (closeCode != 0)
            QCOMPARE(int(refusedSocket.socket().closeCode()), closeCode);
        else
            QVERIFY(!refusedSocket.opened);
        if (ticketSurvives) {
            LiveSocket retried(m_peer->socketUrl(text, 0));
            QVERIFY(retried.next("sync.ready"));
        }
    }

    // Three messages get seq 1 to 3, and a client that has seen 1 must be sent "sync.ready", then
    // 2, then 3. The socket is made directly because the test examines the frames from the very
    // first one.
    void syncReadyFirstThenMissedEvents()
    {
        m_peer->post(QStringLiteral("/api/test/seed-messages"),
                     {{"count", 3}, {"author", "zhixiu"}}, m_alice);
        LiveSocket live(m_peer->socketUrl(m_peer->ticket(m_alice), 1));
        // This passes over "sync.ready" and stops at seq 2. The frames passed over stay in the
        // list, so frames.first() still shows what arrived first.
        QVERIFY(live.next("message.created"));
        const Json ready = live.frames.first();
        QCOMPARE(ready["type"], "sync.ready");
        QCOMPARE(ready["message_quota"]["requires_binding"], false);
        QVERIFY(ready["runtime"].is_object());
        QCOMPARE(ready["thinking"], false);
        QCOMPARE(ready["model_waiting"], false);
        QCOMPARE(ready["model_pending"], false);
        QVERIFY(ready["user_profile"].is_object());
        QVERIFY(ready["profile_error"].is_null());
        QVERIFY(ready["attention"]["version"].is_number_integer());
        // Before any fault is reported the key is missing altogether; serviceError() shows that it
        // is present with null once an error has been cleared.
        QVERIFY(!ready.contains("service_error"));

        QVERIFY(live.next("message.created"));
        // Keep-alive frames may come in between on a slow machine; nothing else may.
        QList<Json> events;
        for (const Json &frame : std::as_const(live.frames)) {
            if (frame["type"] != "keepalive")
                events << frame;
        }
        QCOMPARE(events.size(), 3);
        QCOMPARE(events.at(1)["seq"], 2);
        QCOMPARE(events.at(2)["seq"], 3);
    }

    // Covers an event caused over HTTP, the answer to a text "ping", the unasked keep-alive, and
    // the separation of accounts.
    void liveEventsAndHeartbeat()
    {
        const auto live = connectLive();
        QVERIFY(live);
        const Json sent = post("d00d000000000001", "在吗");
        // The type is tested first, so "message" is looked up only in frames that carry one.
        const auto created = live->next([&](const Json &frame) {
            return isA(frame, "message.created") && frame["message"]["id"] == sent["id"];
        });
        QVERIFY(created);
        // The live event must hold the same message, field for field, as the answer to the POST.
        QCOMPARE((*created)["message"], sent);

        // This is an ordinary text message answered by a frame of type "pong", not a ping control
        // frame of the WebSocket protocol.
        live->socket().sendTextMessage(QStringLiteral("ping"));
        QVERIFY(live->next("pong"));
        QVERIFY(live->next("keepalive"));

        // Bob's connection hears nothing of alice's conversation.
        const auto other = connectLive(0, m_bob);
        QVERIFY(other);
        post("d00d000000000002", "只给 alice");
        // Proving an absence costs the full 500 ms; bob's keep-alive frames arrive meanwhile and
        // are passed over.
        QVERIFY(!other->next("message.created", 500));
    }

    // Follows one answer through its frames: read, thinking on, reply, thinking off. Since next()
    // only moves forward, each call also checks that its frame comes after the one before.
    void companionReadsThinksAndAnswers()
    {
        const auto live = connectLive();
        QVERIFY(live);
        const Json sent = post("c0c0000000000001", "今天有点累\n第二行");
        // Alice's own "message.created" is passed over here, so the next one found below is the
        // companion's reply.
        const auto read = live->next("message.read");
        QVERIFY(read);
        QCOMPARE((*read)["message_id"], sent["id"]);
        QVERIFY((*read)["agent_read_at"].is_string());
        QVERIFY((*read)["seq"].is_number_integer());
        const auto thinking = live->next("sync.ready");
        QVERIFY(thinking);
        QCOMPARE((*thinking)["thinking"], true);
        const auto reply = live->next("message.created");
        QVERIFY(reply);
        const Json &answer = (*reply)["message"];
        QCOMPARE(answer["author"], "zhixiu");
        QCOMPARE(answer["kind"], "text");
        const QString text = QString::fromStdString(answer["text"].get<std::string>());
        // The reply quotes the first line of the message and leaves out the second, which is why
        // the text sent has a line break.
        QVERIFY2(text.contains(QStringLiteral("> 今天有点累")), qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("第二行")));
        const auto done = live->next("sync.ready");
        QVERIFY(done);
        QCOMPARE((*done)["thinking"], false);
        // The state changed between the two frames, so the version must have grown, not merely
        // stayed the same.
        QVERIFY((*done)["attention"]["version"] > (*thinking)["attention"]["version"]);

        // On the fresh timeline alice's message is the first in the list. The read time must be
        // stored as well as announced, with the same value.
        const Json stored
            = m_peer->get(QStringLiteral("/api/chat/messages"), m_alice).json["messages"][0];
        QCOMPARE(stored["agent_read_at"], (*read)["agent_read_at"]);
    }

    // The reply to this request is a document whose content is fetched separately by asset_id. Bob
    // gets 404 for the same path, so assets belong to an account.
    void companionWritesDocument()
    {
        const auto live = connectLive();
        QVERIFY(live);
        post("c0c0000000000002", "帮我写一份文档：期末复习计划");
        // Alice's own message causes a "message.created" too, so the author has to be part of the
        // condition.
        const auto reply = live->next([](const Json &frame) {
            return isA(frame, "message.created") && frame["message"]["author"] == "zhixiu";
        });
        QVERIFY(reply);
        const Json &document = (*reply)["message"];
        QCOMPARE(document["kind"], "document");
        const QString path = QStringLiteral("/api/chat/assets/")
            + QString::fromStdString(document["asset_id"].get<std::string>());
        const Answer asset = m_peer->get(path, m_alice);
        QCOMPARE(asset.status, 200);
        QCOMPARE(asset.json["title"], document["title"]);
        QVERIFY(asset.text("content").contains(QStringLiteral("期末复习计划")));
        QCOMPARE(m_peer->get(path, m_bob).status, 404);
    }

    // Sent without a token, and it closes the connections of both accounts.
    void dropSockets()
    {
        const auto alice = connectLive();
        const auto bob = connectLive(0, m_bob);
        QVERIFY(alice && bob);
        const Answer dropped
            = m_peer->post(QStringLiteral("/api/test/drop-sockets"), Json::object());
        // A lower bound, so that a connection still counted from an earlier test does no harm.
        QVERIFY(dropped.json["dropped"].get<int>() >= 2);
        QVERIFY(alice->waitClosed());
        QVERIFY(bob->waitClosed());
    }

    // An error reaches open sockets as an event and later ones through "sync.ready"; clearing it
    // takes the same two ways.
    void serviceError()
    {
        const auto live = connectLive();
        QVERIFY(live);
        m_peer->post(QStringLiteral("/api/test/service-error"), {{"message", "服务繁忙"}}, m_alice);
        const auto reported = live->next("service.error");
        QVERIFY(reported);
        QCOMPARE((*reported)["message"], "服务繁忙");
        QVERIFY((*reported)["seq"].is_number_integer());
        // Connecting after the seq of the error event rules out a replay, so the message can only
        // come from the state in "sync.ready".
        LiveSocket later(m_peer->socketUrl(m_peer->ticket(m_alice), (*reported)["seq"].get<int>()));
        QVERIFY(later.next("sync.ready"));
        QCOMPARE(later.frames.first()["service_error"], "服务繁忙");

        m_peer->post(QStringLiteral("/api/test/service-error"), {{"message", nullptr}}, m_alice);
        QVERIFY((*live->next("service.error"))["message"].is_null());
        // 1000 is far beyond the few events of this timeline, so nothing is replayed here either.
        LiveSocket cleared(m_peer->socketUrl(m_peer->ticket(m_alice), 1000));
        QVERIFY(cleared.next("sync.ready"));
        QVERIFY(cleared.frames.first().contains("service_error"));
        QVERIFY(cleared.frames.first()["service_error"].is_null());
    }

    // Replacing a timeline ends its connections. The new id must then agree in three places: the
    // answer to the request, the session and the next "sync.ready".
    void newTimelineClosesSockets()
    {
        const auto live = connectLive();
        QVERIFY(live);
        const Answer replaced
            = m_peer->post(QStringLiteral("/api/test/new-timeline"), Json::object(), m_alice);
        QVERIFY(live->waitClosed());
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/session"), m_alice).text("timeline_id"),
                 replaced.text("timeline_id"));
        const auto fresh = connectLive();
        QVERIFY(fresh);
        QCOMPARE(fresh->frames.first()["timeline_id"], replaced.json["timeline_id"]);
    }

    // During the outage requests are taken but not answered, and connections end without a byte.
    // What happened meanwhile is found again by reconnecting.
    void outage()
    {
        const auto live = connectLive();
        QVERIFY(live);
        QCOMPARE(m_peer->post(QStringLiteral("/api/test/outage"), {{"seconds", 1}}).status, 200);

        // A socket of its own, because raw() would block until the connection ended and the steps
        // below have to happen during the outage.
        QTcpSocket http;
        http.connectToHost(m_server->origin().host(), quint16(m_server->origin().port()));
        QVERIFY(http.waitForConnected(5000));
        http.write("GET /api/auth/options HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Events still happen while nobody is answered; they arrive by catch-up afterwards.
        const Answer seeded = m_peer->post(QStringLiteral("/api/test/seed-messages"),
                                           {{"count", 1}, {"author", "zhixiu"}}, m_alice);
        live->socket().sendTextMessage(QStringLiteral("ping"));

        QVERIFY(live->waitClosed(10000));
        // qWaitFor runs the event loop, without which the state of the socket would not change.
        QVERIFY(QTest::qWaitFor([&] { return http.state() == QAbstractSocket::UnconnectedState; },
                                10000));
        QVERIFY(http.readAll().isEmpty());
        // With a timeout of 0, next() goes through the frames already received and does not wait
        // for more.
        QVERIFY(!live->next("message.created", 0));
        QVERIFY(!live->next("pong", 0));

        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/session"), m_alice).status, 200);
        // Starting from 0 asks for the whole timeline, which holds just the seeded message.
        const auto back = connectLive(0);
        QVERIFY(back);
        const auto missed = back->next("message.created");
        QVERIFY(missed);
        QCOMPARE((*missed)["seq"], seeded.json["cursor"]);
    }
};

QTEST_GUILESS_MAIN(DevServerRealtimeTest)
#include "devserver_realtime_test.moc"
