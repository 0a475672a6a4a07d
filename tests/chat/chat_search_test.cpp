/*
 * Runs ChatSearch over a ChatStore and checks which message is current, the status text and how
 * far history is paged in. For each test a new devserver process is started and a control client
 * signed in; the store under test then gets the same token, so both act for one account. One test
 * merges messages into the store by hand, while the others fill the server first and let the store
 * load them page by page. History therefore has to be seeded before the store is initialized.
 */
#include "../service/chat_store_test_support.h"
#include "../service/devserver_sign_in.h"
#include "await.h"
#include "chat/chat_search.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"

#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;

namespace {

json textMessage(qint64 seq, const char *author, const QString &text)
{
    // The id is derived from seq, so message 3 is "m3", which is how the expected match lists name
    // it. The UTF-8 buffer lives only until this return expression has been evaluated.
    return message(QStringLiteral("m%1").arg(seq), seq, author, text.toUtf8().constData());
}

} // namespace

// Searching the conversation: steps, following the store and older history from the real
// devserver.
class ChatSearchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void stepsNewestFirstAndFollowsTheStore();
    void olderHistoryIsSearchedUntilAMatch();
    void cancelAndANewQueryStopPaging_data();
    void cancelAndANewQueryStopPaging();

private:
    std::unique_ptr<ChatStore> makeStore();
    json call(const QString &path, std::optional<json> body = std::nullopt);
    void seed(int count);
    void say(const QString &text);

    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_platform;
    std::shared_ptr<FastTimers> m_timers;
    QString m_token;
    std::unique_ptr<ChatClient> m_control;
};

void ChatSearchTest::init()
{
    m_platform = MemoryPlatform();
    m_timers = std::make_shared<FastTimers>();
    m_timers->frozen = {ChatTimer::Heartbeat, ChatTimer::Watchdog};
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                     QStringLiteral("alice:alice-pass-1"),
                     // The companion's answer would quote what the test says, out of step
                     // with the seeded messages: it does not answer within a test.
                     QStringLiteral("--companion-delay-ms"), QStringLiteral("600000"),
                     QStringLiteral("--keepalive-ms"), QStringLiteral("0")});
    // QVERIFY2 leaves init on failure, so the origin is read and the sign-in tried only once the
    // server has started.
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    m_token = signInTestAccount(*m_control);
    m_control->restoreSignIn(m_token);
}

void ChatSearchTest::cleanup()
{
    // Stores are locals of the test functions and are gone by now, so with the control client
    // released no client outlives the server. Draining comes last to cover what both resets leave
    // behind.
    m_control.reset();
    m_server.reset();
    drain();
}

std::unique_ptr<ChatStore> ChatSearchTest::makeStore()
{
    return storeSignedIn(m_server->origin(), m_token, m_platform.platform(), m_timers);
}

json ChatSearchTest::call(const QString &path, std::optional<json> body)
{
    // Waits for the response, so seed and say have finished on return and the order of their calls
    // is the order of the history.
    return await(m_control->request(path, std::move(body)));
}

void ChatSearchTest::seed(int count)
{
    json body = json::object();
    body["count"] = count;
    body["author"] = "zhixiu";
    call(QStringLiteral("/api/test/seed-messages"), body);
}

void ChatSearchTest::say(const QString &text)
{
    json body = json::object();
    // The id is fixed, which fits one call per test, since init starts another server each time.
    body["client_message_id"] = "00000000000000a1";
    body["channel"] = "official";
    body["text"] = text.toStdString();
    body["reply_to_message_id"] = nullptr;
    body["asset_id"] = nullptr;
    call(QStringLiteral("/api/chat/messages"), body);
}

void ChatSearchTest::stepsNewestFirstAndFollowsTheStore()
{
    auto store = makeStore();
    store->merge(textMessage(1, "user", QStringLiteral("去图书馆")));
    store->merge(textMessage(2, "zhixiu", QStringLiteral("好的")));
    store->merge(textMessage(3, "zhixiu", QStringLiteral("**图书馆**几点关门？")));
    store->merge(textMessage(4, "user", QStringLiteral("图书馆十点")));
    ChatSearch search(store.get());
    QStringList moved;
    // Connected before the first query because setQuery itself moves to the newest match, and that
    // move is expected in the list.
    connect(&search, &ChatSearch::currentMoved, &search, [&](const QString &id) { moved << id; });
    QCOMPARE(search.status(), QString());

    // No message contains spaces, so these matches depend on the blanks around the query being
    // ignored.
    search.setQuery(QStringLiteral(" 图书馆 "));
    QCOMPARE(search.matches(), (QStringList {"m4", "m3", "m1"}));
    QCOMPARE(search.status(), QStringLiteral("第 1 条，共 3 条"));
    QVERIFY(search.older());
    QVERIFY(search.older());
    QCOMPARE(search.status(), QStringLiteral("第 3 条，共 3 条"));
    QVERIFY(!search.older());
    QVERIFY(search.newer());
    // The refused step at the oldest match adds no entry: the query gives m4, two older steps m3
    // and m1, one newer step m3.
    QCOMPARE(moved, (QStringList {"m4", "m3", "m1", "m3"}));

    // A new message that matches is counted; the current match stays where it was.
    store->receive(created(textMessage(5, "zhixiu", QStringLiteral("图书馆见")), 5));
    QCOMPARE(search.currentId(), QStringLiteral("m3"));
    // With m5 in front the order is m5, m4, m3, m1, so m3 goes from second of three to third of
    // four without a move being signalled.
    QCOMPARE(search.status(), QStringLiteral("第 3 条，共 4 条"));
    QCOMPARE(moved.size(), 4);
    QVERIFY(search.newer());
    QVERIFY(search.newer());
    QVERIFY(!search.newer());
    QCOMPARE(search.currentId(), QStringLiteral("m5"));

    search.setQuery(QStringLiteral("食堂"));
    QCOMPARE(search.status(), QStringLiteral("没有找到"));
    QVERIFY(!search.currentId());
    QVERIFY(!search.older());
    // The first match to come in becomes the current one.
    store->receive(created(textMessage(6, "user", QStringLiteral("食堂见")), 6));
    QCOMPARE(search.status(), QStringLiteral("第 1 条，共 1 条"));
    QCOMPARE(moved.last(), QStringLiteral("m6"));
    search.setQuery(QString());
    QCOMPARE(search.status(), QString());
    QVERIFY(search.matches().isEmpty());
}

void ChatSearchTest::olderHistoryIsSearchedUntilAMatch()
{
    // Sent before the seeding so that it is the oldest message, outside the first page. The
    // full-width capitals and digits must still match the plain "abc123" below.
    say(QStringLiteral("我的学号是ＡＢＣ１２３"));
    seed(120);
    auto store = makeStore();
    await(store->initialize());
    QVERIFY(store->hasMore());
    ChatSearch search(store.get());
    search.setQuery(QStringLiteral("abc123"));
    QCOMPARE(search.status(), QStringLiteral("没有找到"));
    QVERIFY(search.moreHistory());

    await(search.searchOlder());
    QVERIFY(!search.busy());
    QCOMPARE(search.matches().size(), 1);
    QCOMPARE(search.status(), QStringLiteral("第 1 条，共 1 条"));
    const json &found = store->messages().front();
    QCOMPARE(shown(found.at("text")), QStringLiteral("我的学号是ＡＢＣ１２３"));
    QCOMPARE(search.currentId(), shown(found.at("id")));
    QVERIFY(!search.moreHistory());

    // With the history at its end, a search that finds nothing ends at once.
    search.setQuery(QStringLiteral("没有这句话"));
    await(search.searchOlder());
    QCOMPARE(search.status(), QStringLiteral("没有找到"));
    QVERIFY(!search.busy());
}

void ChatSearchTest::cancelAndANewQueryStopPaging_data()
{
    QTest::addColumn<bool>("newQuery");
    QTest::newRow("cancel") << false;
    QTest::newRow("new query") << true;
}

void ChatSearchTest::cancelAndANewQueryStopPaging()
{
    QFETCH(bool, newQuery);
    seed(300);
    auto store = makeStore();
    await(store->initialize());
    const std::size_t firstPage = store->messages().size();
    QCOMPARE(firstPage, std::size_t(50));
    ChatSearch search(store.get());
    search.setQuery(QStringLiteral("不在任何一页"));
    // Detached rather than awaited, because the test has to act while the first older page is
    // still in flight. No event loop runs before the next checks, so the search must be busy as
    // soon as this returns.
    runDetached(search.searchOlder());
    QVERIFY(search.busy());
    QVERIFY(store->loadingOlder());
    if (newQuery)
        search.setQuery(QStringLiteral("测试消息"));
    else
        search.cancel();
    // The search ends at once, although the store is still loading its page.
    QVERIFY(!search.busy());
    // The page already asked for arrives; no further one is asked for.
    QTRY_VERIFY(!store->loadingOlder());
    // A search that was still paging would ask for its next page once this one arrived; draining
    // gives it the chance to do so before the checks.
    drain();
    QVERIFY(!store->loadingOlder());
    // The first page of 50 plus the one already requested makes 100 of the 300 seeded messages, so
    // history remains.
    QCOMPARE(store->messages().size(), 2 * firstPage);
    QVERIFY(store->hasMore());
    // The new query also counts the page that arrived after it was set, hence 100 matches. The
    // current one stays first because older matches join at the far end.
    QCOMPARE(search.status(),
             newQuery ? QStringLiteral("第 1 条，共 100 条") : QStringLiteral("没有找到"));
}

// Supplies a main with a QCoreApplication, so the event loop runs without a GUI. The moc include
// after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(ChatSearchTest)
#include "chat_search_test.moc"
