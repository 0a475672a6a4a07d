// The devserver's conversation and account endpoints over real HTTP on loopback: sending with
// retries, paging, the event log, quota and the versioned account settings.

#include "devserver_process.h"
#include "service_peer.h"

#include <QtTest>

#include <memory>

using zhixiu::testing::Answer;
using zhixiu::testing::DevServerProcess;
using zhixiu::testing::Json;
using zhixiu::testing::ServicePeer;

namespace {

// Paired with the server's page sizes this gives uneven last pages: 120 messages page as 50, 50
// and 20, and 120 events as 100 and 20. The data rows of paging and eventPages spell those numbers
// out, so a change here means changing them too.
constexpr int seededMessages = 120;

// Builds the body of a text send. Without a replyTo the default nullptr becomes JSON null, so the
// key is still sent.
Json outgoing(const char *clientMessageId, const std::string &text, Json replyTo = nullptr)
{
    return {{"client_message_id", clientMessageId},
            {"channel", "official"},
            {"text", text},
            {"reply_to_message_id", std::move(replyTo)},
            {"asset_id", nullptr}};
}

} // namespace

// One server process serves the whole run, and init() replaces only alice's timeline. What a test
// does to bob or carol stays until the end, so quota() keeps to carol and settingsVersions() to
// bob, and both count on finding that account untouched.
class DevServerChatTest : public QObject
{
    Q_OBJECT

private:
    // Declared before m_peer, so on destruction the peer goes first and the server it talks to
    // goes last.
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ServicePeer> m_peer;
    // Login tokens, passed as the last argument of a request to choose the account it runs as.
    QString m_alice;
    QString m_bob;
    QString m_carol;

    // Reads alice's timeline only. The query must bring its own question mark, and the status is
    // dropped, so tests that care about it call get() themselves.
    Json messages(const QString &query = {})
    {
        return m_peer->get(QStringLiteral("/api/chat/messages") + query, m_alice).json;
    }

    // Needs an empty timeline: the cursor equals count only when numbering starts at 1.
    void seed(int count)
    {
        const Answer seeded = m_peer->post(QStringLiteral("/api/test/seed-messages"),
                                           {{"count", count}, {"author", "zhixiu"}}, m_alice);
        QCOMPARE(seeded.status, 200);
        QCOMPARE(seeded.json["cursor"], count);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The /api/test/ routes for seeding, new timelines and quota are used throughout this
        // class, hence --test-control here.
        m_server = std::make_unique<DevServerProcess>(
            QStringList {"--user", "alice:alice-pass-1", "--user", "bob:bob-pass-12", "--user",
                         "carol:carol-pass-1", "--test-control", "--no-companion"});
        // The origin is asked for only after the server is known to have started.
        QVERIFY(m_server->start());
        m_peer = std::make_unique<ServicePeer>(m_server->origin());
        m_alice = m_peer->login("alice", "alice-pass-1");
        m_bob = m_peer->login("bob", "bob-pass-12");
        m_carol = m_peer->login("carol", "carol-pass-1");
        QVERIFY(!m_alice.isEmpty() && !m_bob.isEmpty() && !m_carol.isEmpty());
    }

    // Every test starts on an empty timeline of alice's.
    void init()
    {
        // QtTest calls this before each data row as well, so each row of paging() can seed its 120
        // messages and find them numbered 1 to 120.
        QCOMPARE(
            m_peer->post(QStringLiteral("/api/test/new-timeline"), Json::object(), m_alice).status,
            200);
    }

    void sessionFollowsTheTimeline()
    {
        const Answer before = m_peer->get(QStringLiteral("/api/chat/session"), m_alice);
        QCOMPARE(before.status, 200);
        QCOMPARE(before.json["development_identity"], false);
        QCOMPARE(before.json["demo_enabled"], false);
        // With two messages in the old timeline, the empty page and zero cursor below can only
        // come from the replacement.
        seed(2);
        const Answer replaced
            = m_peer->post(QStringLiteral("/api/test/new-timeline"), Json::object(), m_alice);
        const Answer after = m_peer->get(QStringLiteral("/api/chat/session"), m_alice);
        QVERIFY(!before.text("timeline_id").isEmpty());
        QVERIFY(after.text("timeline_id") != before.text("timeline_id"));
        // The answer to the replacement names the same timeline that the session reports
        // afterwards.
        QCOMPARE(after.text("timeline_id"), replaced.text("timeline_id"));
        const Json page = messages();
        QVERIFY(page["messages"].empty());
        QCOMPARE(page["cursor"], 0);
    }

    // The client message id decides whether a send is new: 201 when it stores a message, 200 when
    // it finds one already stored under that id.
    void retriedSendStoresOneMessage()
    {
        const Answer first = m_peer->post(QStringLiteral("/api/chat/messages"),
                                          outgoing("c0ffee0000000001", "你好"), m_alice);
        QCOMPARE(first.status, 201);
        QCOMPARE(first.json["author"], "user");
        QCOMPARE(first.json["kind"], "text");
        QCOMPARE(first.json["seq"], 1);
        QCOMPARE(first.json["client_message_id"], "c0ffee0000000001");
        QVERIFY(first.json["agent_read_at"].is_null());
        QVERIFY(first.json["created_at"].is_string());

        // A retry with another text is still the same message.
        const Answer again = m_peer->post(QStringLiteral("/api/chat/messages"),
                                          outgoing("c0ffee0000000001", "改过的"), m_alice);
        QCOMPARE(again.status, 200);
        // The whole first answer comes back, including the original text, so the changed text of
        // the retry is dropped.
        QCOMPARE(again.json, first.json);

        // Six identical sends at once must behave like one send and five retries, whichever
        // arrives first: one 201, five 200, and the same message id in all of them.
        const QList<Answer> racing = m_peer->postConcurrently(
            QStringLiteral("/api/chat/messages"), outgoing("c0ffee0000000002", "并发"), m_alice, 6);
        int created = 0;
        for (const Answer &answer : racing) {
            QVERIFY2(answer.status == 200 || answer.status == 201, qPrintable(answer.body));
            // The comparison adds 1 for a 201 and 0 otherwise.
            created += answer.status == 201;
            QCOMPARE(answer.json["id"], racing.first().json["id"]);
        }
        QCOMPARE(created, 1);

        const Json page = messages();
        // Eight sends under two client ids leave two messages.
        QCOMPARE(page["messages"].size(), 2u);
        QCOMPARE(page["cursor"], 2);
        // Retries must not add to the event log either, or a client following it would see a
        // message twice.
        const Json events
            = m_peer->get(QStringLiteral("/api/chat/events?after_seq=0"), m_alice).json;
        QCOMPARE(events["events"].size(), 2u);
        QVERIFY(m_peer->get(QStringLiteral("/api/chat/messages"), m_bob).json["messages"].empty());
    }

    // Bodies are kept as bytes so that a row can hold something outgoing() cannot build, such as a
    // missing key or a bare array.
    void refusedSend_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("blank text")
            << QByteArray::fromStdString(outgoing("a1", " \n\t").dump()) << 400;
        QTest::newRow("no client message id")
            << QByteArray(R"({"channel":"official","text":"hi"})") << 400;
        QTest::newRow("unknown reply target")
            << QByteArray::fromStdString(outgoing("a2", "hi", "missing").dump()) << 400;
        // The limit counts characters, not bytes: 16001 copies are one character too many, though
        // they take 48003 bytes in UTF-8.
        std::string longText;
        for (int i = 0; i < 16001; ++i)
            longText += "字";
        QTest::newRow("over 16000 characters")
            << QByteArray::fromStdString(outgoing("a3", longText).dump()) << 400;
        QTest::newRow("not an object") << QByteArray("[1]") << 400;
    }

    void refusedSend()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // post() takes Json, so the bytes are parsed back first. The false turns parse exceptions
        // off; a malformed row would give a discarded value instead of throwing.
        const Answer answer
            = m_peer->post(QStringLiteral("/api/chat/messages"),
                           Json::parse(body.toStdString(), nullptr, false), m_alice);
        QCOMPARE(answer.status, status);
        QVERIFY(!answer.detail().isEmpty());
        // init() emptied the timeline, so a message found here would be the refused one.
        QVERIFY(messages()["messages"].empty());
    }

    void replyCarriesPreview()
    {
        const Json quoted = m_peer
                                ->post(QStringLiteral("/api/chat/messages"),
                                       outgoing("b1", "原消息\n第二行"), m_alice)
                                .json;
        // The id is passed on as the Json value the server returned, without conversion.
        const Answer reply = m_peer->post(QStringLiteral("/api/chat/messages"),
                                          outgoing("b2", "回复", quoted["id"]), m_alice);
        QCOMPARE(reply.status, 201);
        QCOMPARE(reply.json["reply_to_message_id"], quoted["id"]);
        const Json &preview = reply.json["reply_preview"];
        QCOMPARE(preview["id"], quoted["id"]);
        // The preview keeps the line break and the second line.
        QCOMPARE(preview["text"], "原消息\n第二行");
        QVERIFY(preview["filename"].is_null());
    }

    // A page holds at most 50 messages and before_seq is exclusive: the newest page starts at 120
    // - 50 + 1 = 71, and asking before 71 gives 21 to 70.
    void paging_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<bool>("hasMore");
        QTest::newRow("newest page") << QString() << 71 << 120 << true;
        QTest::newRow("before 71") << QStringLiteral("?before_seq=71") << 21 << 70 << true;
        QTest::newRow("before 21, the oldest")
            << QStringLiteral("?before_seq=21") << 1 << 20 << false;
        // First 0 and last -1 make the expected size -1 - 0 + 1 = 0.
        QTest::newRow("before 1, nothing") << QStringLiteral("?before_seq=1") << 0 << -1 << false;
    }

    void paging()
    {
        QFETCH(QString, query);
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(bool, hasMore);
        seed(seededMessages);
        const Json page = messages(query);
        QCOMPARE(page["has_more"], hasMore);
        // The cursor is the newest number in the timeline, not in the page: it is 120 even for the
        // page holding 1 to 20.
        QCOMPARE(page["cursor"], seededMessages);
        const Json &list = page["messages"];
        QCOMPARE(int(list.size()), last - first + 1);
        // Within a page messages run from oldest to newest without gaps, although paging itself
        // goes backwards.
        for (std::size_t i = 0; i < list.size(); ++i)
            QCOMPARE(list[i]["seq"], first + int(i));
    }

    void pagingRefusesBadCursor()
    {
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/messages?before_seq=x"), m_alice).status,
                 400);
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/events?after_seq=-1"), m_alice).status, 400);
        // Unlike before_seq, which may be left out for the newest page, after_seq is required.
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/events"), m_alice).status, 400);
    }

    // Event pages hold up to 100 and go forwards. after_seq is exclusive, so 100 yields 101 to
    // 120, and a value past the end is answered with an empty list, not an error.
    void eventPages_data()
    {
        QTest::addColumn<int>("afterSeq");
        QTest::addColumn<int>("count");
        QTest::newRow("from the start: a full page") << 0 << 100;
        QTest::newRow("after a full page: the rest") << 100 << 20;
        QTest::newRow("at the cursor: nothing") << 120 << 0;
        QTest::newRow("beyond the cursor: nothing") << 500 << 0;
    }

    void eventPages()
    {
        QFETCH(int, afterSeq);
        QFETCH(int, count);
        seed(seededMessages);
        const Answer answer
            = m_peer->get(QStringLiteral("/api/chat/events?after_seq=%1").arg(afterSeq), m_alice);
        QCOMPARE(answer.status, 200);
        const Json &events = answer.json["events"];
        QCOMPARE(int(events.size()), count);
        for (std::size_t i = 0; i < events.size(); ++i) {
            QCOMPARE(events[i]["type"], "message.created");
            // Each seeded message made exactly one event, so the numbers follow on directly: after
            // 100 the first is 101.
            QCOMPARE(events[i]["seq"], afterSeq + 1 + int(i));
            QVERIFY(events[i]["message"]["id"].is_string());
        }
    }

    // Runs as carol because the limit and the count of used messages belong to the account and
    // would otherwise get in the way of the other tests' sends.
    void quota()
    {
        const Answer limited
            = m_peer->post(QStringLiteral("/api/test/quota"), {{"limit", 2}}, m_carol);
        QCOMPARE(limited.json, Json({{"requires_binding", false}, {"limit", 2}, {"used", 0}}));
        QCOMPARE(m_peer->post(QStringLiteral("/api/chat/messages"), outgoing("q1", "一"), m_carol)
                     .status,
                 201);
        QCOMPARE(m_peer->post(QStringLiteral("/api/chat/messages"), outgoing("q2", "二"), m_carol)
                     .status,
                 201);
        const Answer refused
            = m_peer->post(QStringLiteral("/api/chat/messages"), outgoing("q3", "三"), m_carol);
        QCOMPARE(refused.status, 429);
        QVERIFY(!refused.detail().isEmpty());
        // A retry of a message that got through is answered, quota or not.
        QCOMPARE(m_peer->post(QStringLiteral("/api/chat/messages"), outgoing("q2", "二"), m_carol)
                     .status,
                 200);
        // Neither the refused third send nor the retry was counted.
        QCOMPARE(m_peer->get(QStringLiteral("/api/account/message-quota"), m_carol).json["used"],
                 2);

        // The limit is lifted in the same step, so the 403 below can only come from the missing
        // binding and not from the two messages already used.
        m_peer->post(QStringLiteral("/api/test/quota"),
                     {{"limit", nullptr}, {"requires_binding", true}}, m_carol);
        const Answer unbound
            = m_peer->post(QStringLiteral("/api/chat/messages"), outgoing("q4", "四"), m_carol);
        QCOMPARE(unbound.status, 403);
        QVERIFY(!unbound.detail().isEmpty());
        const Json quota = m_peer->get(QStringLiteral("/api/account/message-quota"), m_carol).json;
        QCOMPARE(quota["requires_binding"], true);
        QVERIFY(quota["limit"].is_null());
    }

    // A save names the version it was based on. It is accepted only if that is still the current
    // one, and the version then goes up by one.
    void settingsVersions()
    {
        const Answer initial = m_peer->get(QStringLiteral("/api/account/settings"), m_bob);
        // An account that has never saved reads as version 0 with an empty object, which makes 0
        // the right version for a first save.
        QCOMPARE(initial.json, Json({{"version", 0}, {"settings", Json::object()}}));
        const Json record {{"name", "小博"}, {"dark", true}, {"quietStart", 1380}};
        const Answer saved = m_peer->post(QStringLiteral("/api/account/settings"),
                                          {{"version", 0}, {"settings", record}}, m_bob);
        QCOMPARE(saved.status, 200);
        QCOMPARE(saved.json["version"], 1);

        // Version 0 was right a moment ago, but the save above moved it to 1, so this one
        // conflicts instead of overwriting.
        const Answer stale = m_peer->post(QStringLiteral("/api/account/settings"),
                                          {{"version", 0}, {"settings", {{"dark", false}}}}, m_bob);
        QCOMPARE(stale.status, 409);
        QVERIFY(!stale.detail().isEmpty());
        // The number would match the current version, but as a string it is a malformed request,
        // not a conflict.
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/account/settings"),
                            {{"version", "1"}, {"settings", record}}, m_bob)
                     .status,
                 400);
        // Both refused saves left the record as it was.
        QCOMPARE(m_peer->get(QStringLiteral("/api/account/settings"), m_bob).json,
                 Json({{"version", 1}, {"settings", record}}));
        QCOMPARE(m_peer->get(QStringLiteral("/api/account/settings"), m_alice).json["version"], 0);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DevServerChatTest)
#include "devserver_chat_test.moc"
