/*
 * Drives ChatStore through its public calls against a scripted HTTP service, with storage kept in
 * memory and timers that run fast. A test makes a store, usually loads it from the script, sets
 * switches that make requests fail, hang or page, then checks the store's state, the requests
 * received and what reached storage. Events enter directly through receive() and merge(), or as
 * answers to catch-up requests. Storage belongs to the fixture and outlives a store within one
 * test, which is how a restart is played. A task whose request the server holds ends only after
 * release(), so such a test awaits it last.
 */
#include "await.h"
#include "chat_store_test_support.h"
#include "memory_platform.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"

#include <QSignalSpy>
#include <QTest>

#include <random>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;

// Qt Test runs the private slots in the order they are declared and pairs a slot with the one of
// the same name plus _data, which supplies its rows. A new test has to be declared among the slots
// to run at all.
class ChatStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls these two around each test and around each data row, so rows of one table do
    // not see each other's storage, server or script.
    void init();
    void cleanup();

    void messagesStaySorted();
    void idsFoundAfterMoves_data();
    void idsFoundAfterMoves();
    void readBeforeMessage();
    void receiptsForUnknownIdsAreNotKept();
    void repeatedMessageNotifiesOnce();
    void confirmationRemovesPending();
    void attentionVersions_data();
    void attentionVersions();
    void dismissedServiceError();
    void showThinking_data();
    void showThinking();
    void noThinkingWhileSending();
    void randomEventsNeverLowerCursor();
    void catchUpPages_data();
    void catchUpPages();
    void catchUpCooldowns();
    void olderFailureKeepsHasMore();
    void olderPageOfAnotherTimelineIsDropped();
    void badEventIsSkippedWhenMetAgain();
    void catchUpEndsWhenPagesStopAdvancing();
    void timelineMovedMidSession_data();
    void timelineMovedMidSession();

    void cacheKeepsNewestHundred();
    void unusableCacheIsReplaced_data();
    void unusableCacheIsReplaced();
    void newTimelineStartsOver();
    void startupRetry();
    void startupRetrySurvivesResumeAndSend();
    void drafts();
    void draftWritesAreCoalesced();
    void unsavedPendingIsNotSilent();
    void sendRules_data();
    void sendRules();
    void pendingSurvivesFailureAndRestart();
    void quotaShowsDetail();
    void outboxStates_data();
    void outboxStates();
    void retryAllSendsEachOnceInOrder();
    void deletePendingRules();
    void clearCacheBeforeDispose();

private:
    std::unique_ptr<ChatStore> makeStore();
    void loadWith(ChatStore &store, std::vector<json> messages, qint64 cursor = 0);
    int eventRequests() const;

    // Its stores are handed on as shared pointers, so a second store made in the same test finds
    // what the first one saved.
    MemoryPlatform m_platform;
    std::unique_ptr<ScriptedServer> m_server;
    // Not owned here. It points to the client of the store made last and dangles once that store
    // is destroyed, so take the origin from it while the store lives.
    ChatClient *m_client = nullptr;
    // Shared with the store. A test lists a timer in frozen to keep it from firing, and of() gives
    // the delays asked for so far, frozen or not.
    std::shared_ptr<FastTimers> m_timers;
    // Read anew at each request, so changing a field in the middle of a test changes the next
    // answer.
    ServiceScript m_service;
};

// Rebuilds the whole fixture. The server's script captures this and looks into m_service when a
// request comes in, so tests can set their switches after the server is up. The client pointer is
// cleared because the previous client went with its store.
void ChatStoreTest::init()
{
    m_platform = MemoryPlatform();
    m_server = std::make_unique<ScriptedServer>();
    m_service = ServiceScript();
    m_server->script = [this](const ReceivedRequest &request) {
        return m_service.answer(request);
    };
    m_timers = std::make_shared<FastTimers>();
    m_client = nullptr;
}

// Stores are locals of the tests and are gone by now, clients included, so the server is taken
// down after those who talk to it.
void ChatStoreTest::cleanup()
{
    m_server.reset();
}

// Makes a store on the fixture's shared storage, signed in as tok-1. The cache tests depend on
// that token: a cache written under another one must be refused. Calling it again in one test
// stands for the next start of the app and points m_client at the new client.
std::unique_ptr<ChatStore> ChatStoreTest::makeStore()
{
    m_client = new ChatClient(m_platform.random, m_server->base());
    m_client->restoreSignIn(QStringLiteral("tok-1"));
    auto store = std::make_unique<ChatStore>(m_client, m_platform.secureStore,
                                             m_platform.preferences, m_platform.random, m_timers);
    // Qt deletes a child with its parent, so the client lives exactly as long as the store that
    // uses it.
    m_client->setParent(store.get());
    return store;
}

// Sets what the service will answer, then runs the store's start-up to its end. It replaces the
// script's messages and cursor, so a test that needs other switches for the start-up, such as
// hasMore, sets them before this call.
void ChatStoreTest::loadWith(ChatStore &store, std::vector<json> messages, qint64 cursor)
{
    m_service.messages = std::move(messages);
    m_service.cursor = cursor;
    await(store.initialize());
    QVERIFY(store.loaded());
    // Let the catch-up that start-up begins finish before the test looks at requests.
    QTRY_VERIFY(!store.syncing());
}

// Compares only the beginning of the target because the after_seq query follows it. It counts from
// the last time received was cleared.
int ChatStoreTest::eventRequests() const
{
    int count = 0;
    for (const auto &request : m_server->received)
        count += request.target.startsWith("/api/chat/events") ? 1 : 0;
    return count;
}

// Merges out of order and expects ascending seqs. Moving m1 from 1 to 8 turns 1, 3, 5, 7, 9 into
// 3, 5, 7, 8, 9, still five messages because the id is the identity. Refused messages must leave
// the list as it was.
void ChatStoreTest::messagesStaySorted()
{
    auto store = makeStore();
    for (const int seq : {5, 1, 9, 3, 7})
        store->merge(message(QStringLiteral("m%1").arg(seq), seq));
    // A later copy with another seq moves.
    store->merge(message(QStringLiteral("m1"), 8));
    QCOMPARE(seqs(store->messages()), (QList<qint64> {3, 5, 7, 8, 9}));
    QCOMPARE(store->messages().size(), std::size_t(5));
    QVERIFY_THROWS_EXCEPTION(std::exception, store->merge(json {{"id", "x"}}));
    QVERIFY_THROWS_EXCEPTION(std::exception, store->merge(json {{"seq", 4}}));
    // Above the signed 64-bit range: refused, not read as a negative seq.
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             store->merge(json {{"id", "x"}, {"seq", 18446744073709551615ULL}}));
    QCOMPARE(store->messages().size(), std::size_t(5));
    // The seq is 2^63, one more than a signed 64-bit number can hold. The receipt names a message
    // the history does hold, so the seq is the only reason to refuse it, and the cursor must not
    // have moved when it throws.
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             store->receive({{"type", "message.read"},
                                             {"seq", 9223372036854775808ULL},
                                             {"message_id", "m3"},
                                             {"agent_read_at", "2026-01-01T00:00:00Z"}}));
    QCOMPARE(store->cursor(), 0);
}

void ChatStoreTest::idsFoundAfterMoves_data()
{
    // Merges as "id:seq", in order; the ids of the history after them.
    QTest::addColumn<QString>("merges");
    // Ids separated by blanks, in ascending seq; for equal seqs the one that arrived at that seq
    // first comes first.
    QTest::addColumn<QString>("ids");
    QTest::newRow("forward") << QStringLiteral("a:1 b:2 c:3 a:5") << QStringLiteral("b c a");
    QTest::newRow("back") << QStringLiteral("a:2 b:4 c:6 c:1") << QStringLiteral("c a b");
    // Message a goes from 1 to 3, 0 and back to 1 while b stays at 2, so it crosses b twice and
    // must end where it began.
    QTest::newRow("away and back")
        << QStringLiteral("a:1 b:2 a:3 a:0 a:1") << QStringLiteral("a b");
    // Moving a to 2, where b already is, puts it behind b: a move counts as a new arrival at that
    // seq.
    QTest::newRow("onto another's seq") << QStringLiteral("a:1 b:2 a:2") << QStringLiteral("b a");
    // All three start at 5 in the order a, b, c. Then b leaves for 7 and c for 4, so the move has
    // to pick the right one among equals, and the seqs end as c 4, a 5, b 7.
    QTest::newRow("out of a shared seq")
        << QStringLiteral("a:5 b:5 c:5 b:7 c:4") << QStringLiteral("c a b");
}

// A move shifts the index of the messages between the old and the new place, not just that of the
// moved one. So after the merges the lookup by id is checked for the whole history, and then used
// through receipts.
void ChatStoreTest::idsFoundAfterMoves()
{
    QFETCH(QString, merges);
    QFETCH(QString, ids);
    auto store = makeStore();
    for (const QString &each : merges.split(QLatin1Char(' '))) {
        const QStringList parts = each.split(QLatin1Char(':'));
        store->merge(message(parts[0], parts[1].toLongLong()));
    }
    QStringList order;
    for (const json &each : store->messages())
        order << shown(each.at("id"));
    QCOMPARE(order.join(QLatin1Char(' ')), ids);
    for (qsizetype i = 0; i < order.size(); ++i)
        QCOMPARE(store->indexOf(order[i]), std::optional<std::size_t>(std::size_t(i)));
    QCOMPARE(store->indexOf(QStringLiteral("x")), std::nullopt);
    // A receipt finds each moved message in its place.
    for (const QString &id : order) {
        // The receipts share seq 1, so after the first one they no longer raise the cursor. They
        // must be applied all the same.
        store->receive({{"type", "message.read"},
                        {"seq", 1},
                        {"message_id", id.toStdString()},
                        {"agent_read_at", "2026-01-01T00:00:00Z"}});
    }
    for (const json &each : store->messages())
        QCOMPARE(shown(each.at("agent_read_at")), QStringLiteral("2026-01-01T00:00:00Z"));
}

// Covers a receipt that comes before its message. The store keeps it only because a message is
// pending, and applies it when u1 arrives. The cursor follows the events' seqs, 4 and then 5, and
// not the message's own seq 3.
void ChatStoreTest::readBeforeMessage()
{
    auto store = makeStore();
    loadWith(*store, {});
    // The failed send is what leaves a message pending; without one the early receipt would be
    // dropped.
    m_service.failSends = true;
    await(store->send(QStringLiteral("hello"), std::nullopt));
    QCOMPARE(store->pending().size(), std::size_t(1));
    // The receipt of our pending message overtakes its confirmation.
    store->receive({{"type", "message.read"},
                    {"seq", 4},
                    {"message_id", "u1"},
                    {"agent_read_at", "2026-01-01T00:00:00Z"}});
    QCOMPARE(store->cursor(), 4);
    json confirmed = message("u1", 3, "user");
    // The client's id ties the service's message u1 to the pending one, which knows no service id
    // yet.
    confirmed["client_message_id"] = store->pending().front().at("client_message_id");
    store->receive(created(confirmed, 5));
    QCOMPARE(shown(store->messages().at(0).at("agent_read_at")),
             QStringLiteral("2026-01-01T00:00:00Z"));
    // A later copy with another read time does not move the known one.
    json later = message("u1", 3, "user");
    later["agent_read_at"] = "2027-01-01T00:00:00Z";
    store->merge(later);
    QCOMPARE(shown(store->messages().at(0).at("agent_read_at")),
             QStringLiteral("2026-01-01T00:00:00Z"));
    QCOMPARE(store->cursor(), 5);
}

// Bounds what is remembered about unknown ids. The receipt for x1 comes while nothing is pending
// and is dropped; those for x2 to x50 come with one message pending, so each takes the place of
// the one before. When four of these messages turn up later, only x50 carries a read time.
void ChatStoreTest::receiptsForUnknownIdsAreNotKept()
{
    auto store = makeStore();
    loadWith(*store, {});
    auto read = [&](const QString &id, qint64 seq) {
        store->receive({{"type", "message.read"},
                        {"seq", seq},
                        {"message_id", id.toStdString()},
                        {"agent_read_at", "2026-01-01T00:00:00Z"}});
    };
    // Nothing pending: a receipt for an id the history does not hold is the service's mistake.
    read(QStringLiteral("x1"), 1);
    // The receipt has no message to go to, yet its event counts as seen.
    QCOMPARE(store->cursor(), 1);
    // One pending message: only the newest unknown receipt can be its own.
    m_service.failSends = true;
    await(store->send(QStringLiteral("hello"), std::nullopt));
    for (int i = 2; i <= 50; ++i)
        read(QStringLiteral("x%1").arg(i), i);
    // These messages have seq 60, but merge() leaves the cursor alone; it stays at 50 from the
    // last receipt.
    for (const char *id : {"x1", "x2", "x49", "x50"})
        store->merge(message(QString::fromLatin1(id), 60, "user"));
    QStringList readIds;
    for (const json &each : store->messages()) {
        if (each.contains("agent_read_at"))
            readIds << shown(each.at("id"));
    }
    QCOMPARE(readIds, QStringList {QStringLiteral("x50")});
    QCOMPARE(store->cursor(), 50);
}

// The second event carries the same message id under a new event seq: its text replaces the old
// one without a second notification. The user's own message does not notify at all, which leaves
// one notification for three events.
void ChatStoreTest::repeatedMessageNotifiesOnce()
{
    auto store = makeStore();
    QList<json> notified;
    QObject::connect(store.get(), &ChatStore::companionMessage,
                     [&](const json &m) { notified << m; });
    store->receive(created(message("z1", 1), 1));
    store->receive(created(message("z1", 1, "zhixiu", "changed"), 2));
    store->receive(created(message("u1", 2, "user"), 3));
    QCOMPARE(notified.size(), 1);
    QCOMPARE(shown(store->messages().at(0).at("text")), QStringLiteral("changed"));
}

// A confirmation can arrive as an event instead of as the answer to the send. It is matched by
// client_message_id, since the id u9 is new to the store, and clears the pending message both from
// memory and from the preferences.
void ChatStoreTest::confirmationRemovesPending()
{
    auto store = makeStore();
    loadWith(*store, {});
    m_service.failSends = true;
    await(store->send(QStringLiteral("hello"), std::nullopt));
    QCOMPARE(store->pending().size(), std::size_t(1));
    const QString c = QString::fromStdString(store->pending().front().at("client_message_id"));
    // Each pending message has a record of its own in the preferences, which is what a restart
    // reads back.
    QCOMPARE(m_platform.preferences->keys(QStringLiteral("zhixiu.")).filter(".pending.").size(), 1);
    json confirmed = message("u9", 9, "user");
    confirmed["client_message_id"] = c.toStdString();
    store->receive(created(confirmed, 9));
    QVERIFY(store->pending().empty());
    QVERIFY(m_platform.preferences->keys(QStringLiteral("zhixiu.")).filter(".pending.").isEmpty());
}

void ChatStoreTest::attentionVersions_data()
{
    QTest::addColumn<int>("next");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("lower") << 1 << false;
    // An equal version replaces too; only a lower one is out of date. With 2 held, 1 is ignored
    // while 2 and 3 are taken.
    QTest::newRow("equal") << 2 << true;
    QTest::newRow("higher") << 3 << true;
}

// The first event always sets version 2 with the tag old, so the tag left at the end tells whether
// the second event was accepted.
void ChatStoreTest::attentionVersions()
{
    QFETCH(int, next);
    QFETCH(bool, replaced);
    auto store = makeStore();
    store->receive({{"type", "sync.ready"}, {"attention", {{"version", 2}, {"tag", "old"}}}});
    store->receive({{"type", "sync.ready"}, {"attention", {{"version", next}, {"tag", "new"}}}});
    QCOMPARE(shown(store->attention()->at("tag")), QString::fromLatin1(replaced ? "new" : "old"));
}

// A dismissed error stays hidden while the service repeats the same text. The same text is shown
// again only after the service has said in between that there is no error.
void ChatStoreTest::dismissedServiceError()
{
    auto store = makeStore();
    const json x = {{"type", "service.error"}, {"message", "X"}};
    store->receive(x);
    QCOMPARE(store->serviceError(), QStringLiteral("X"));
    store->dismissError();
    store->receive(x);
    QCOMPARE(store->serviceError(), std::nullopt);
    // The explicit null ends the dismissed error, so the next X counts as a new one even though
    // its text is equal.
    store->receive({{"type", "sync.ready"}, {"service_error", nullptr}});
    store->receive({{"type", "sync.ready"}, {"service_error", "X"}});
    QCOMPARE(store->serviceError(), QStringLiteral("X"));
}

void ChatStoreTest::showThinking_data()
{
    QTest::addColumn<bool>("thinking");
    QTest::addColumn<QString>("lastUserRead"); // "-": no user message; "": unread
    QTest::addColumn<bool>("shown");
    QTest::newRow("not thinking") << false << "2026" << false;
    QTest::newRow("no user message") << true << "-" << true;
    QTest::newRow("last user message unread") << true << "" << false;
    QTest::newRow("last user message read") << true << "2026" << true;
}

// Thinking is shown when the service says so and the last user message, if there is one, has been
// read.
void ChatStoreTest::showThinking()
{
    QFETCH(bool, thinking);
    QFETCH(QString, lastUserRead);
    QFETCH(bool, shown);
    auto store = makeStore();
    store->merge(message("z1", 1));
    if (lastUserRead != QLatin1String("-")) {
        // An earlier user message that is read in both rows that have one. The unread row would
        // fail if the store were content with any read user message.
        json earlier = message("u0", 2, "user");
        earlier["agent_read_at"] = "2025";
        store->merge(earlier);
        json last = message("u1", 3, "user");
        if (!lastUserRead.isEmpty())
            last["agent_read_at"] = lastUserRead.toStdString();
        store->merge(last);
    }
    // The newest message is not the user's, so the store has to look past it to find the last user
    // message.
    store->merge(message("z2", 4));
    store->receive({{"type", "sync.ready"}, {"thinking", thinking}});
    QCOMPARE(store->showThinking(), shown);
}

// Sending hides the thinking sign only while the request is under way. After the 503 the message
// is still pending, but the sign comes back, so it is the flight that counts and not the pending
// entry.
void ChatStoreTest::noThinkingWhileSending()
{
    auto store = makeStore();
    loadWith(*store, {});
    // The scripted service refuses the socket; wait for that loss so it cannot come later.
    QTRY_COMPARE(m_timers->of(ChatTimer::Reconnect).size(), 1);
    store->receive({{"type", "sync.ready"}, {"thinking", true}});
    QVERIFY(store->showThinking());
    m_service.holdSends = true;
    // The task is kept and not awaited here, because the server holds its request; awaiting it
    // before release() would wait for an answer that cannot come.
    auto sending = store->send(QStringLiteral("hi"), std::nullopt);
    QTRY_COMPARE(m_server->heldCount(), 1);
    QVERIFY(store->inFlight(QString::fromStdString(
        store->pending().front().at("client_message_id").get<std::string>())));
    QVERIFY(!store->showThinking());
    m_service.holdSends = false;
    m_server->release(ServiceScript::status(503));
    await(std::move(sending));
    QVERIFY(store->showThinking());
    QCOMPARE(store->pending().size(), std::size_t(1));
}

// Feeds 3000 malformed and well-formed events and checks two invariants after each one, whether it
// threw or not: the cursor does not fall and the history stays sorted. The seed is fixed, so a
// failing round comes back on the next run.
void ChatStoreTest::randomEventsNeverLowerCursor()
{
    auto store = makeStore();
    std::mt19937 random(20261215);
    const std::vector<json> types
        = {"message.created", "message.read", "sync.ready", "service.error", "other", 7, nullptr};
    const std::vector<json> values = {nullptr,
                                      true,
                                      -3,
                                      12,
                                      3.5,
                                      "t",
                                      json::array({1}),
                                      json::object(),
                                      json {{"id", "a"}, {"seq", 4}},
                                      json {{"id", 5}, {"seq", "5"}},
                                      json {{"version", "v"}}};
    const std::vector<const char *> keys
        = {"type",      "seq",           "message", "message_id", "agent_read_at",
           "attention", "service_error", "runtime", "thinking",   "model_pending"};
    qint64 highest = 0;
    int failures = 0;
    for (int round = 0; round < 3000; ++round) {
        json event = json::object();
        event["type"] = types[random() % types.size()];
        // The list includes type itself, so about a third of the events lose the type chosen above
        // to a random value.
        for (const char *key : keys) {
            if (random() % 3 == 0)
                event[key] = values[random() % values.size()];
        }
        // Gives a seq from -50 to 149, so that enough events are valid to move the cursor while
        // others lie below it or below zero.
        if (random() % 4 == 0)
            event["seq"] = qint64(random() % 200) - 50;
        // With 40 ids over 300 seqs the same id soon returns with another seq, which exercises
        // moves as well as inserts.
        if (random() % 4 == 0)
            event["message"] = message(QStringLiteral("r%1").arg(random() % 40), random() % 300);
        // About one in fifty is a bare value, often not even an object, in place of the event.
        const json sent = random() % 50 == 0 ? json(values[random() % values.size()]) : event;
        try {
            store->receive(sent);
        } catch (const std::exception &) {
            ++failures;
        }
        QVERIFY(store->cursor() >= highest);
        highest = store->cursor();
        const auto seqList = seqs(store->messages());
        QVERIFY(std::is_sorted(seqList.begin(), seqList.end()));
    }
    // Guards the test itself: if no event had been refused, or none had raised the cursor, the
    // checks above would have proved little.
    QVERIFY(failures > 0);
    QVERIFY(highest > 0);
}

// A page of 100 is full and may have more behind it, so the store asks again from the new cursor;
// a shorter page ends the catch-up. With exactly 100 events the second request finds nothing, and
// with 150 it brings the last 50.
void ChatStoreTest::catchUpPages_data()
{
    QTest::addColumn<int>("eventCount");
    QTest::addColumn<QStringList>("targets");
    QTest::newRow("99 ends") << 99 << QStringList {QStringLiteral("/api/chat/events?after_seq=0")};
    QTest::newRow("100 asks again")
        << 100
        << QStringList {QStringLiteral("/api/chat/events?after_seq=0"),
                        QStringLiteral("/api/chat/events?after_seq=100")};
    QTest::newRow("150 in two pages")
        << 150
        << QStringList {QStringLiteral("/api/chat/events?after_seq=0"),
                        QStringLiteral("/api/chat/events?after_seq=100")};
}

// The events are added after the load, or the catch-up at start-up would already have taken them.
// The received list is cleared for the same reason: it should show only the requests of the
// synchronize() under test.
void ChatStoreTest::catchUpPages()
{
    QFETCH(int, eventCount);
    QFETCH(QStringList, targets);
    auto store = makeStore();
    loadWith(*store, {});
    for (int seq = 1; seq <= eventCount; ++seq)
        m_service.events.push_back(created(message(QStringLiteral("e%1").arg(seq), seq), seq));
    m_server->received.clear();
    await(store->synchronize());
    QCOMPARE(m_server->received.size() > 0, true);
    QStringList asked;
    for (const auto &request : m_server->received)
        asked << QString::fromUtf8(request.target);
    QCOMPARE(asked.filter("/api/chat/events"), targets);
    QCOMPARE(store->cursor(), eventCount);
    QCOMPARE(store->messages().size(), std::size_t(eventCount));
    QCOMPARE(store->syncFailures(), 0);
}

// Failed catch-ups are followed by a pause that doubles: 5, 10, then 20 seconds. During it
// synchronize() returns without a request, while resume() goes ahead at once. A success puts the
// failure count back to zero.
void ChatStoreTest::catchUpCooldowns()
{
    // With fast timers the pause would be over before the checks below; frozen, it lasts until
    // resume() lifts it.
    m_timers->frozen << ChatTimer::Cooldown;
    auto store = makeStore();
    loadWith(*store, {});
    m_service.failEvents = true;
    for (int failure = 1; failure <= 3; ++failure) {
        // A resume lifts the running cool-down and catches up at once.
        await(store->resume());
        QCOMPARE(store->syncFailures(), failure);
        // While the cool-down runs, a catch-up does not even ask.
        const int before = eventRequests();
        await(store->synchronize());
        QCOMPARE(eventRequests(), before);
    }
    QCOMPARE(m_timers->of(ChatTimer::Cooldown), (QList<std::chrono::milliseconds> {5s, 10s, 20s}));
    m_service.failEvents = false;
    await(store->resume());
    QCOMPARE(store->syncFailures(), 0);
}

// A failed request for older messages must not be taken for the end of the history. The position
// stays as well: the retry asks for before_seq=50 again, which makes two equal requests, and its
// messages 10 and 20 land in front of 50.
void ChatStoreTest::olderFailureKeepsHasMore()
{
    auto store = makeStore();
    m_service.hasMore = true;
    loadWith(*store, {message("a", 50)});
    m_service.failOlder = true;
    await(store->older());
    QCOMPARE(store->error(), QStringLiteral("历史加载失败，可重试。"));
    QVERIFY(store->hasMore());
    m_service.failOlder = false;
    m_service.olderPage = {message("b", 10), message("c", 20)};
    await(store->older());
    QCOMPARE(std::count_if(m_server->received.begin(), m_server->received.end(),
                           [](const ReceivedRequest &request) {
                               return request.target == "/api/chat/messages?before_seq=50";
                           }),
             2);
    QCOMPARE(seqs(store->messages()), (QList<qint64> {10, 20, 50}));
    QVERIFY(!store->hasMore());
}

// Of seqs 1 to 150 the cache keeps 51 to 150. Its has_more must be true, since the first 50 are no
// longer in it and have to be asked for again.
void ChatStoreTest::cacheKeepsNewestHundred()
{
    auto store = makeStore();
    std::vector<json> many;
    for (int seq = 1; seq <= 150; ++seq)
        many.push_back(message(QStringLiteral("m%1").arg(seq), seq));
    loadWith(*store, many, 150);
    const QString key = QStringLiteral("zhixiu.chat.") + m_client->origin();
    // The cache may be written after loading has finished, so the test waits for the key to
    // appear.
    QTRY_VERIFY(m_platform.secureStore->values.contains(key));
    const json cache = json::parse(m_platform.secureStore->values.value(key).toStdString());
    QCOMPARE(cache.at("messages").size(), std::size_t(100));
    QCOMPARE(shown(cache.at("messages").front().at("seq")), QStringLiteral("51"));
    QCOMPARE(shown(cache.at("has_more")), QStringLiteral("true"));
    QCOMPARE(shown(cache.at("cursor")), QStringLiteral("150"));
    QCOMPARE(shown(cache.at("token")), QStringLiteral("tok-1"));

    // The next store shows the cached history before the service answers.
    store.reset();
    auto next = makeStore();
    // With the session request held, a loaded store can only have got its history from the cache.
    m_service.holdSession = true;
    auto starting = next->initialize();
    QTRY_VERIFY(next->loaded());
    QCOMPARE(next->messages().size(), std::size_t(100));
    QVERIFY(next->hasMore());
    m_service.holdSession = false;
    // The hold is lifted first, so the answer built here is the ordinary session answer.
    m_server->release(m_service.answer({"GET", "/api/chat/session", {}, {}}));
    await(std::move(starting));
}

// Each row fails at another point: the syntax, the outer type, the token, the type of the cursor,
// and a message without a seq.
void ChatStoreTest::unusableCacheIsReplaced_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("not JSON") << "{{{";
    QTest::newRow("not an object") << "[1,2]";
    QTest::newRow("other account")
        << R"({"token":"tok-other","session":{"timeline_id":"t1"},"cursor":3,"has_more":false,"messages":[{"id":"secret","seq":1}]})";
    QTest::newRow("wrong types")
        << R"({"token":"tok-1","session":{"timeline_id":"t1"},"cursor":"3","has_more":false,"messages":[]})";
    QTest::newRow("bad message")
        << R"({"token":"tok-1","session":{"timeline_id":"t1"},"cursor":3,"has_more":false,"messages":[{"id":"x"}]})";
}

// A cache that cannot be used counts as no cache: start-up still succeeds, shows only what the
// service sent, and writes a proper cache over the old value.
void ChatStoreTest::unusableCacheIsReplaced()
{
    QFETCH(QString, stored);
    auto store = makeStore();
    const QString key = QStringLiteral("zhixiu.chat.") + m_client->origin();
    // Planted after makeStore(), whose client gives the key its origin, and before the load, which
    // reads it.
    m_platform.secureStore->values.insert(key, stored);
    loadWith(*store, {message("fresh", 1)}, 1);
    QCOMPARE(store->messages().size(), std::size_t(1));
    QCOMPARE(shown(store->messages().front().at("id")), QStringLiteral("fresh"));
    // Waits for the replacement before parsing, because the planted text of the first row would
    // make the parser throw.
    QTRY_VERIFY(m_platform.secureStore->values.value(key) != stored);
    const json cache = json::parse(m_platform.secureStore->values.value(key).toStdString());
    QCOMPARE(shown(cache.at("token")), QStringLiteral("tok-1"));
    QCOMPARE(cache.at("messages").size(), std::size_t(1));
}

// Here the cursor may fall, from 7 to 1, because seqs of different timelines cannot be compared.
// History, pending messages and draft all belong to a timeline, so the store shows none of the old
// ones after the switch.
void ChatStoreTest::newTimelineStartsOver()
{
    auto store = makeStore();
    loadWith(*store, {message("old", 7)}, 7);
    store->saveDraft(QStringLiteral("half typed"));
    m_service.failSends = true;
    await(store->send(QStringLiteral("unsent"), std::nullopt));
    m_service.timeline = "t2";
    m_service.messages = {message("new", 1)};
    m_service.cursor = 1;
    await(store->initialize());
    QCOMPARE(store->timelineId(), QStringLiteral("t2"));
    QCOMPARE(store->messages().size(), std::size_t(1));
    QCOMPARE(shown(store->messages().front().at("id")), QStringLiteral("new"));
    QCOMPARE(store->cursor(), 1);
    QVERIFY(store->pending().empty());
    QCOMPARE(store->draft(), QString());
    // The old timeline's records stay on the device under its own prefix.
    QCOMPARE(m_platform.preferences
                 ->keys(QStringLiteral("zhixiu.") + m_client->origin() + ".t1.pending.")
                 .size(),
             1);
}

// A failed start asks for another try after 3 seconds and keeps an error up until it succeeds. The
// service is repaired before the event loop runs again, so the timer's first try gets through.
void ChatStoreTest::startupRetry()
{
    auto store = makeStore();
    m_service.failSession = true;
    await(store->initialize());
    QCOMPARE(store->error(), QStringLiteral("无法连接聊天服务，输入内容仍会保留。"));
    QCOMPARE(m_timers->of(ChatTimer::StartupRetry), (QList<std::chrono::milliseconds> {3s}));
    m_service.failSession = false;
    QTRY_VERIFY(store->loaded());
    QCOMPARE(store->error(), std::nullopt);
}

void ChatStoreTest::drafts()
{
    // The placeholder takes the client's origin, which a test can read only once makeStore() has
    // made a client.
    const QString key
        = QStringLiteral("zhixiu.") + QStringLiteral("%1") + QStringLiteral(".t1.draft");
    {
        auto store = makeStore();
        loadWith(*store, {});
        store->saveDraft(QStringLiteral("draft one"));
        // Drafts are written with a delay, so the store has to stay alive until the value is
        // there.
        QTRY_COMPARE(m_platform.preferences->string(key.arg(m_client->origin())),
                     QStringLiteral("draft one"));
    }
    // Restored into an empty draft, never over one already typed.
    auto restored = makeStore();
    loadWith(*restored, {});
    QCOMPARE(restored->draft(), QStringLiteral("draft one"));
    auto typed = makeStore();
    typed->saveDraft(QStringLiteral("typed first"));
    loadWith(*typed, {});
    QCOMPARE(typed->draft(), QStringLiteral("typed first"));
}

// Text of nothing but blanks is not sent, yet blanks around real text go out untouched. A file
// makes an empty caption acceptable and takes another endpoint.
void ChatStoreTest::sendRules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fileId");
    QTest::addColumn<QString>("target"); // empty: nothing sent
    QTest::newRow("blank text") << " \n\t " << QString() << QString();
    QTest::newRow("text with blanks kept") << "  hi  " << QString() << "/api/chat/messages";
    QTest::newRow("file with empty caption") << ""
                                             << "f1"
                                             << "/api/chat/files/send";
}

// Checks the request as the service sees it. The preview is passed in all rows, also without a
// file, and must not change whether something is sent.
void ChatStoreTest::sendRules()
{
    QFETCH(QString, text);
    QFETCH(QString, fileId);
    QFETCH(QString, target);
    auto store = makeStore();
    loadWith(*store, {message("z1", 1)});
    // Drops the requests of the start-up, so the POSTs found later come from this send.
    m_server->received.clear();
    std::optional<QString> file;
    if (!fileId.isEmpty())
        file = fileId;
    json preview = {{"id", "f1"}, {"filename", "a.txt"}, {"size", 3}, {"mime", "text/plain"}};
    await(store->send(text, QStringLiteral("z1"), file, preview));
    QList<ReceivedRequest> posts;
    for (const auto &request : m_server->received) {
        if (request.method == "POST")
            posts << request;
    }
    if (target.isEmpty()) {
        QVERIFY(posts.isEmpty());
        QVERIFY(store->pending().empty());
        return;
    }
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts.front().target, target.toUtf8());
    const json body = json::parse(posts.front().body.toStdString());
    QCOMPARE(QString::fromStdString(body.at("text")), text);
    QCOMPARE(shown(body.at("channel")), QStringLiteral("official"));
    QCOMPARE(shown(body.at("reply_to_message_id")), QStringLiteral("z1"));
    QCOMPARE(body.at("client_message_id").get<std::string>().size(), std::size_t(16));
    // The field is present just in the message without a file.
    QCOMPARE(body.contains("asset_id"), fileId.isEmpty());
    // Keys with a leading underscore are not part of what the service is sent.
    for (auto it = body.begin(); it != body.end(); ++it)
        QVERIFY(!it.key().starts_with('_'));
    // Confirmed: nothing stays pending, and the answer joined the history.
    QVERIFY(store->pending().empty());
    QCOMPARE(store->messages().size(), std::size_t(2));
}

// Destroying the first store stands for closing the app; the pending message comes back from the
// preferences with its client id unchanged. That id lets the service recognise a message it has
// already got.
void ChatStoreTest::pendingSurvivesFailureAndRestart()
{
    QString c;
    {
        auto store = makeStore();
        loadWith(*store, {});
        m_service.failSends = true;
        await(store->send(QStringLiteral("keep me"), std::nullopt));
        QCOMPARE(store->pending().size(), std::size_t(1));
        c = QString::fromStdString(store->pending().front().at("client_message_id"));
        QVERIFY(!store->inFlight(c));
    }
    m_service.failSends = false;
    auto next = makeStore();
    loadWith(*next, {});
    // Shown as pending; nothing is resent on its own.
    QCOMPARE(next->pending().size(), std::size_t(1));
    QCOMPARE(m_service.created.size(), std::size_t(0));
    m_server->received.clear();
    await(next->retry(c));
    await(next->retry(c));
    // Sent once: the second retry finds nothing pending (the service would hide a second send).
    QCOMPARE(std::count_if(m_server->received.cbegin(), m_server->received.cend(),
                           [](const ReceivedRequest &request) { return request.method == "POST"; }),
             1);
    QCOMPARE(m_service.created.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(m_service.created.front().at("client_message_id")), c);
    QVERIFY(next->pending().empty());
}

// The service's own words reach the user unchanged, and the message stays pending so that it can
// be sent later.
void ChatStoreTest::quotaShowsDetail()
{
    auto store = makeStore();
    loadWith(*store, {});
    m_service.quotaDetail = "今日消息已用完";
    await(store->send(QStringLiteral("hi"), std::nullopt));
    QCOMPARE(store->error(), QStringLiteral("今日消息已用完"));
    QCOMPARE(store->pending().size(), std::size_t(1));
}

namespace {

// Gives the client ids in the order the sends arrived, so one comparison shows both the order and
// any repeat. It expects each POST to be a send whose body has that id.
QStringList postedIds(const QList<ReceivedRequest> &received)
{
    QStringList ids;
    for (const ReceivedRequest &request : received) {
        if (request.method == "POST")
            ids << QString::fromStdString(
                json::parse(request.body.toStdString()).at("client_message_id"));
    }
    return ids;
}

// Adds the failed flag to the state's text, so one comparison covers both.
QStringList statesOf(const ChatStore &store)
{
    QStringList states;
    for (const ChatStore::Outgoing &entry : store.outbox())
        states << entry.state + (entry.failed ? QStringLiteral(" [failed]") : QString());
    return states;
}

} // namespace

// Only an answer that refuses the message marks it failed. For 429 the service's detail is shown,
// for 400 a general text with the status number. A 200 that cannot be read leaves open whether the
// message arrived, so it is waiting and not failed.
void ChatStoreTest::outboxStates_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("state");
    // This peer has no live connection: a send without an answer waits for the network.
    QTest::newRow("quota") << 429 << QByteArray(R"({"detail":"今日消息已用完"})")
                           << QStringLiteral("发送失败：今日消息已用完 [failed]");
    QTest::newRow("other refusal")
        << 400 << QByteArray(R"({"detail":"消息太长"})")
        << QStringLiteral("发送失败：请求失败（400），请检查连接或输入内容 [failed]");
    QTest::newRow("no usable answer")
        << 200 << QByteArray("not json") << QStringLiteral("等待网络");
}

void ChatStoreTest::outboxStates()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, state);
    auto store = makeStore();
    loadWith(*store, {});
    m_service.holdSends = true;
    QSignalSpy announced(store.get(), &ChatStore::outboxChanged);
    // Detached, because the test has to look at the store while the send is still held.
    runDetached(store->send(QStringLiteral("hi"), std::nullopt));
    QTRY_COMPARE(m_server->heldCount(), 1);
    QCOMPARE(statesOf(*store), QStringList {QStringLiteral("发送中")});
    const qsizetype before = announced.size();
    QVERIFY(before > 0);
    ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    m_server->release(reply);
    // The outbox still has its entry in all three rows, since none of the answers confirms the
    // message; otherwise front() would have nothing to return.
    QTRY_VERIFY(!store->inFlight(store->outbox().front().clientMessageId));
    QCOMPARE(statesOf(*store), QStringList {state});
    // The end of the flight and the new state are announced together, once, so a listener does not
    // see a state in between.
    QCOMPARE(announced.size(), before + 1);
}

// Retrying everything goes one message at a time, in the order they were written. With the first
// held, the server sees one request and not three, and further retries add none.
void ChatStoreTest::retryAllSendsEachOnceInOrder()
{
    auto store = makeStore();
    loadWith(*store, {});
    m_service.failSends = true;
    for (const char *text : {"一", "二", "三"})
        await(store->send(QString::fromUtf8(text), std::nullopt));
    QStringList written;
    for (const ChatStore::Outgoing &entry : store->outbox())
        written << entry.clientMessageId;
    QCOMPARE(written.size(), 3);

    m_service.failSends = false;
    m_service.holdSends = true;
    m_server->received.clear();
    runDetached(store->retryAll());
    QTRY_COMPARE(m_server->heldCount(), 1);
    QVERIFY(store->retryingAll());
    // While the first is on its way, neither a retry of it nor a second "retry all" sends again.
    await(store->retry(written[0]));
    await(store->retryAll());
    QCOMPARE(postedIds(m_server->received), QStringList {written[0]});

    // Lifted before the release, so the second and third messages are answered at once and do not
    // wait for a release of their own.
    m_service.holdSends = false;
    // Makes the held request's own body into the confirmed message by adding what the service
    // supplies. The client id stays in it, which is what removes the pending entry.
    json first = json::parse(m_server->received.last().body.toStdString());
    first["id"] = "s0";
    first["seq"] = 999;
    first["author"] = "user";
    m_service.created.push_back(first);
    m_server->release(ServiceScript::ok(first));
    QTRY_VERIFY(!store->retryingAll());
    QVERIFY(store->pending().empty());
    QCOMPARE(postedIds(m_server->received), written);
    // With nothing pending, another call must send nothing; the list of posted ids stays as it
    // was.
    await(store->retryAll());
    QCOMPARE(postedIds(m_server->received), written);
}

// Deleting works only on a message that is not being sent. One that is under way might still reach
// the service, so it is kept, in memory and in the preferences.
void ChatStoreTest::deletePendingRules()
{
    auto store = makeStore();
    loadWith(*store, {});
    m_service.failSends = true;
    await(store->send(QStringLiteral("删掉我"), std::nullopt));
    await(store->send(QStringLiteral("留下"), std::nullopt));
    const QString doomed = store->outbox().front().clientMessageId;
    const QString kept = store->outbox().back().clientMessageId;
    const QString prefix
        = QStringLiteral("zhixiu.") + m_client->origin() + QStringLiteral(".t1.pending.");
    QCOMPARE(m_platform.preferences->keys(prefix).size(), 2);

    m_service.failSends = false;
    m_service.holdSends = true;
    runDetached(store->retry(kept));
    QTRY_COMPARE(m_server->heldCount(), 1);
    QSignalSpy announced(store.get(), &ChatStore::outboxChanged);
    // One on its way stays; an unknown id is nothing to delete.
    QVERIFY(!store->deletePending(kept));
    QVERIFY(!store->deletePending(QStringLiteral("0000000000000000")));
    // Neither refusal has changed the outbox, so neither may announce a change.
    QCOMPARE(announced.size(), 0);
    QVERIFY(store->deletePending(doomed));
    QCOMPARE(announced.size(), 1);
    QVERIFY(!store->deletePending(doomed));
    QCOMPARE(store->pending().size(), std::size_t(1));
    QCOMPARE(m_platform.preferences->keys(prefix), QStringList {prefix + kept});
    // Lets the detached retry end while its store still exists.
    m_server->release(ServiceScript::status(503));
    QTRY_VERIFY(!store->inFlight(kept));
}

// After clearing and then disposing, a late event must neither write the cache again nor signal a
// change. Disposing also closes the client.
void ChatStoreTest::clearCacheBeforeDispose()
{
    auto store = makeStore();
    loadWith(*store, {message("m1", 1)}, 1);
    const QString key = QStringLiteral("zhixiu.chat.") + m_client->origin();
    QTRY_VERIFY(m_platform.secureStore->values.contains(key));
    await(store->clearCache());
    store->dispose();
    // Listening only now: dispose() itself drops the listeners it had.
    QSignalSpy changes(store.get(), &ChatStore::changed);
    store->receive(created(message("m2", 2), 2));
    // Gives a delayed write time to happen, so that its absence means something.
    QTest::qWait(20);
    QVERIFY(!m_platform.secureStore->values.contains(key));
    QCOMPARE(changes.size(), 0);
    QVERIFY(m_client->closed());
}

// The page was asked for on t1, but by the time it arrives the store is on t2. Its message with
// seq 10 would sort into the new history without complaint, so it has to be dropped for its
// timeline. The loading flag must still be cleared, though the page is not used.
void ChatStoreTest::olderPageOfAnotherTimelineIsDropped()
{
    auto store = makeStore();
    m_service.hasMore = true;
    loadWith(*store, {message("a", 50)}, 50);
    m_service.holdOlder = true;
    auto loading = store->older();
    QTRY_COMPARE(m_server->heldCount(), 1);
    // Meanwhile the conversation starts over on a new timeline.
    m_service.timeline = "t2";
    m_service.hasMore = false;
    m_service.messages = {message("new", 1)};
    await(store->initialize());
    m_server->release(ServiceScript::ok({{"messages", {message("old", 10)}}, {"has_more", false}}));
    await(std::move(loading));
    QCOMPARE(seqs(store->messages()), (QList<qint64> {1}));
    QVERIFY(!store->loadingOlder());
}

// The second event has a seq, but its message has none. The first resume applies event 1, stops at
// event 2 and counts a failure, leaving the cursor at 1. The next one starts after 1, meets event
// 2 again, passes over it and takes event 3. So one bad event costs one failed round and does not
// block the conversation.
void ChatStoreTest::badEventIsSkippedWhenMetAgain()
{
    // The frozen cool-down prevents a catch-up between the two resumes, which would skip the event
    // before the first checks.
    m_timers->frozen << ChatTimer::Cooldown;
    auto store = makeStore();
    loadWith(*store, {});
    json broken = created(message("bad", 2), 2);
    broken["message"].erase("seq");
    m_service.events = {created(message("e1", 1), 1), broken, created(message("e3", 3), 3)};
    await(store->resume());
    QCOMPARE(store->syncFailures(), 1);
    QCOMPARE(store->cursor(), 1);
    // Met again, it is passed over and the conversation goes on after it.
    await(store->resume());
    QCOMPARE(store->syncFailures(), 0);
    QCOMPARE(store->cursor(), 3);
    QCOMPARE(seqs(store->messages()), (QList<qint64> {1, 3}));
}

// The first full page takes the cursor from 0 to 100. The second is full too, so its size alone
// would call for a third request; that it does not raise the cursor is what ends the loop, after
// two requests.
void ChatStoreTest::catchUpEndsWhenPagesStopAdvancing()
{
    auto store = makeStore();
    loadWith(*store, {});
    for (int seq = 1; seq <= 100; ++seq)
        m_service.events.push_back(created(message(QStringLiteral("e%1").arg(seq), seq), seq));
    // A service that answers every page with the same full page.
    m_service.repeatPage = true;
    m_server->received.clear();
    await(store->synchronize(), 5000);
    QCOMPARE(eventRequests(), 2);
    QCOMPARE(store->cursor(), 100);
}

// The store can learn of a new timeline in two ways, and both must lead to the same reload.
void ChatStoreTest::timelineMovedMidSession_data()
{
    QTest::addColumn<bool>("live");
    QTest::newRow("said on the live connection") << true;
    QTest::newRow("said by a catch-up") << false;
}

void ChatStoreTest::timelineMovedMidSession()
{
    QFETCH(bool, live);
    auto store = makeStore();
    loadWith(*store, {message("old", 7)}, 7);
    m_service.timeline = "t2";
    m_service.messages = {message("new", 1)};
    m_service.cursor = 1;
    if (live)
        store->receive({{"type", "sync.ready"}, {"timeline_id", "t2"}});
    else
        await(store->synchronize());
    // The event only sets the reload going, so the test waits for its result. The cursor then
    // comes from the new timeline, 1 in place of 7.
    QTRY_COMPARE(store->timelineId(), QStringLiteral("t2"));
    QTRY_COMPARE(seqs(store->messages()), (QList<qint64> {1}));
    QCOMPARE(store->cursor(), 1);
}

// The session and the sends are separate requests, so a send can succeed while start-up still
// fails. Start-up must go on trying until the session itself is answered.
void ChatStoreTest::startupRetrySurvivesResumeAndSend()
{
    // Frozen, the retry timer does not fire by itself, so the second entry in its list can only
    // come from the try that followed the send.
    m_timers->frozen << ChatTimer::StartupRetry;
    auto store = makeStore();
    m_service.failSession = true;
    await(store->initialize());
    QVERIFY(!store->initialized());
    // A message that goes through does not end the start-up's retries: it tries again at once.
    await(store->send(QStringLiteral("hi"), std::nullopt));
    QVERIFY(store->pending().empty());
    QTRY_COMPARE(m_timers->of(ChatTimer::StartupRetry).size(), 2);
    // Coming back to the foreground tries again too, and once the service answers, it is done.
    m_service.failSession = false;
    await(store->resume());
    QVERIFY(store->initialized());
    QVERIFY(store->loaded());
    QCOMPARE(store->error(), std::nullopt);
}

// Three drafts saved in a row cause one write, of the last text, while draft() shows it at once.
// The delay must not lose anything at the end: dispose() writes what is waiting.
void ChatStoreTest::draftWritesAreCoalesced()
{
    // Preferences that count the writes of drafts.
    class CountingPreferences : public MemoryPreferences
    {
    public:
        int draftWrites = 0;
        bool setString(const QString &key, const QString &value) override
        {
            // Counts only keys of drafts, so other records written through the same preferences do
            // not disturb the number.
            draftWrites += key.endsWith(QLatin1String(".draft")) ? 1 : 0;
            return MemoryPreferences::setString(key, value);
        }
    };
    auto preferences = std::make_shared<CountingPreferences>();
    // Has to be in place before makeStore() passes the preferences to the store.
    m_platform.preferences = preferences;
    const QString key = QStringLiteral("zhixiu.%1.t1.draft");
    {
        auto store = makeStore();
        loadWith(*store, {});
        for (const QString &typed :
             {QStringLiteral("草"), QStringLiteral("草稿"), QStringLiteral("草稿一")})
            store->saveDraft(typed);
        QCOMPARE(store->draft(), QStringLiteral("草稿一"));
        QTRY_COMPARE(preferences->string(key.arg(m_client->origin())), QStringLiteral("草稿一"));
        QCOMPARE(preferences->draftWrites, 1);

        // Typing right before the screen goes is kept too.
        store->saveDraft(QStringLiteral("最后一笔"));
        store->dispose();
        // Compared without waiting: the write has to be done when dispose() returns, as no timer
        // will do it later.
        QCOMPARE(preferences->string(key.arg(m_client->origin())), QStringLiteral("最后一笔"));
        QCOMPARE(preferences->draftWrites, 2);
    }
}

// With both the write and the send failing, the message exists only in memory. The user is then
// told about the loss that threatens on leaving the app, and a successful retry takes the warning
// away.
void ChatStoreTest::unsavedPendingIsNotSilent()
{
    auto store = makeStore();
    loadWith(*store, {});
    m_platform.preferences->failWrites = true;
    m_service.failSends = true;
    await(store->send(QStringLiteral("只在内存里"), std::nullopt));
    QCOMPARE(store->pending().size(), std::size_t(1));
    QCOMPARE(store->error(), QStringLiteral("这条消息未能保存到本机，发出之前退出应用会丢失。"));
    // Once the service has it, the warning has done its work.
    m_service.failSends = false;
    await(store->retry(QString::fromStdString(store->pending().front().at("client_message_id"))));
    QVERIFY(store->pending().empty());
    QCOMPARE(store->error(), std::nullopt);
}

// Runs without a GUI application. The test class is declared in a .cpp file, so the moc include
// that follows supplies its meta-object, and it has to come after the class.
QTEST_GUILESS_MAIN(ChatStoreTest)
#include "chat_store_test.moc"
