#include "../service/chat_store_test_support.h"
#include "../service/devserver_sign_in.h"
#include "await.h"
#include "chat/chat_search.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "text/text_match.h"

#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;

namespace {

QString rangesText(const QList<std::pair<int, int>> &ranges)
{
    QStringList parts;
    for (const auto &[start, end] : ranges)
        parts << QStringLiteral("%1-%2").arg(start).arg(end);
    return parts.join(QLatin1Char(','));
}

json textMessage(qint64 seq, const char *author, const QString &text)
{
    return message(QStringLiteral("m%1").arg(seq), seq, author, text.toUtf8().constData());
}

} // namespace

// Searching the conversation: matching, what is searched, steps and older history from the
// real devserver.
class ChatSearchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void matching_data();
    void matching();
    void searchedFields_data();
    void searchedFields();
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
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    m_token = signInTestAccount(*m_control);
    m_control->restoreSignIn(m_token);
}

void ChatSearchTest::cleanup()
{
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
    body["client_message_id"] = "00000000000000a1";
    body["channel"] = "official";
    body["text"] = text.toStdString();
    body["reply_to_message_id"] = nullptr;
    body["asset_id"] = nullptr;
    call(QStringLiteral("/api/chat/messages"), body);
}

void ChatSearchTest::matching_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("ranges");
    QTest::newRow("latin case") << "Hello World"
                                << "hELLO"
                                << "0-5";
    QTest::newRow("full-width text, half-width query") << "价格ＡＢＣ元"
                                                       << "abc"
                                                       << "2-5";
    QTest::newRow("full-width query") << "ABC abc"
                                      << "ａｂｃ"
                                      << "0-3,4-7";
    QTest::newRow("full-width digits") << "第１２３号"
                                       << "123"
                                       << "1-4";
    QTest::newRow("chinese substring, twice") << "你好世界，世界"
                                              << "世界"
                                              << "2-4,5-7";
    QTest::newRow("no overlap") << "aaaa"
                                << "aa"
                                << "0-2,2-4";
    QTest::newRow("after a surrogate pair") << "😀Ab"
                                            << "ab"
                                            << "2-4";
    QTest::newRow("absent") << "无关的话"
                            << "有"
                            << "";
    QTest::newRow("empty query") << "任何"
                                 << ""
                                 << "";
}

void ChatSearchTest::matching()
{
    QFETCH(QString, text);
    QFETCH(QString, typed);
    QFETCH(QString, ranges);
    QCOMPARE(rangesText(matchRanges(text, foldedForMatch(typed))), ranges);
    QCOMPARE(foldedForMatch(text).contains(foldedForMatch(typed)) && !typed.isEmpty(),
             !ranges.isEmpty());
}

void ChatSearchTest::searchedFields_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("found");
    QTest::newRow("user text as written")
        << R"({"author":"user","kind":"text","text":"**不是粗体**"})"
        << "**" << true;
    QTest::newRow("reply without its markdown")
        << R"({"author":"zhixiu","kind":"text","text":"**粗体** 和 `代码`"})"
        << "**" << false;
    QTest::newRow("reply's text")
        << R"({"author":"zhixiu","kind":"text","text":"**粗体** 和 `代码`"})"
        << "粗体 和 代码" << true;
    QTest::newRow("reply's code block")
        << R"({"author":"zhixiu","kind":"text","text":"看：\n\n```cpp\nint x = 1;\n```"})"
        << "int x" << true;
    QTest::newRow("fence is syntax")
        << R"({"author":"zhixiu","kind":"text","text":"看：\n\n```cpp\nint x = 1;\n```"})"
        << "```" << false;
    QTest::newRow("quoted preview")
        << R"({"author":"zhixiu","kind":"text","text":"好","reply_preview":{"id":"a","text":"明天的课"}})"
        << "明天的课" << true;
    QTest::newRow("quoted file name")
        << R"({"author":"zhixiu","kind":"text","text":"好","reply_preview":{"id":"a","filename":"课表.xlsx"}})"
        << "课表" << true;
    QTest::newRow("file name")
        << R"({"author":"user","kind":"file","filename":"报告.PDF","size":12})"
        << "报告.pdf" << true;
    QTest::newRow("document title") << R"({"author":"user","kind":"document","title":"读书笔记"})"
                                    << "笔记" << true;
    QTest::newRow("caption")
        << R"({"author":"user","kind":"file","filename":"a.png","caption":"操场的照片"})"
        << "操场" << true;
    QTest::newRow("a text message's stray file name")
        << R"({"author":"user","kind":"text","text":"你好","filename":"文件"})"
        << "文件" << false;
    QTest::newRow("no match across fields")
        << R"({"author":"user","kind":"file","filename":"甲","caption":"乙"})"
        << "甲乙" << false;
}

void ChatSearchTest::searchedFields()
{
    QFETCH(QString, record);
    QFETCH(QString, typed);
    QFETCH(bool, found);
    const QString text = searchableText(json::parse(record.toStdString()));
    QCOMPARE(foldedForMatch(text).contains(foldedForMatch(typed)), found);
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
    connect(&search, &ChatSearch::currentMoved, &search, [&](const QString &id) { moved << id; });
    QCOMPARE(search.status(), QString());

    search.setQuery(QStringLiteral(" 图书馆 "));
    QCOMPARE(search.matches(), (QStringList {"m4", "m3", "m1"}));
    QCOMPARE(search.status(), QStringLiteral("第 1 条，共 3 条"));
    QVERIFY(search.older());
    QVERIFY(search.older());
    QCOMPARE(search.status(), QStringLiteral("第 3 条，共 3 条"));
    QVERIFY(!search.older());
    QVERIFY(search.newer());
    QCOMPARE(moved, (QStringList {"m4", "m3", "m1", "m3"}));

    // A new message that matches is counted; the current match stays where it was.
    store->receive(created(textMessage(5, "zhixiu", QStringLiteral("图书馆见")), 5));
    QCOMPARE(search.currentId(), QStringLiteral("m3"));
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
    runDetached(search.searchOlder());
    QVERIFY(search.busy());
    QVERIFY(store->loadingOlder());
    if (newQuery)
        search.setQuery(QStringLiteral("测试消息"));
    else
        search.cancel();
    QVERIFY(!search.busy());
    // The page already asked for arrives; no further one is asked for.
    QTRY_VERIFY(!store->loadingOlder());
    drain();
    QVERIFY(!store->loadingOlder());
    QCOMPARE(store->messages().size(), 2 * firstPage);
    QVERIFY(store->hasMore());
    QCOMPARE(search.status(),
             newQuery ? QStringLiteral("第 1 条，共 100 条") : QStringLiteral("没有找到"));
}

QTEST_GUILESS_MAIN(ChatSearchTest)
#include "chat_search_test.moc"
