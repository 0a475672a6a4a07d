/*
 * Runs ChatClient and ChatSession against an HTTP server inside the test process and checks what
 * was sent, what came back and what state the client was left in. Each slot ending in _data fills
 * a table, and the slot of the same name runs once per row. A networked test scripts the server's
 * replies first, then builds a client on the server's base address and drives its coroutines to
 * the end. Failures are captured as an Outcome, whose kind is empty on success and otherwise names
 * the error, so both endings can be compared as plain values.
 */
#include "memory_platform.h"
#include "platform/system_services.h"
#include "scripted_server.h"
#include "service/beta_diagnostics.h"
#include "service/chat_client.h"
#include "service/chat_session.h"
#include "service_test_support.h"
#include "version/version.h"

#include <QTest>
#include <QUrlQuery>

using namespace zhixiu;
using namespace zhixiu::testing;

namespace {

// Expected where an error answer would normally have its detail shown but holds none that can be
// read as text: an empty body, a body that is not JSON or not UTF-8, or a detail such as the
// number 7.
const QString unavailable = QStringLiteral("服务暂时无法连接，请稍后重试");

// Expected where the service's own detail must stay hidden. Only the status gets through, so a 500
// from the events path gives the text with 500 filled in even though its body carries a detail.
QString generic(int status)
{
    return QStringLiteral("请求失败（%1），请检查连接或输入内容").arg(status);
}

// Detaches by calling the service through the client it belongs to.
class FakeWorker : public PersonalModelsSeam
{
public:
    // Not owned. It has to be set before the client is closed, because detach() uses it without a
    // null check.
    ChatClient *client = nullptr;
    bool on = false;
    bool disposed = false;
    int detachCalls = 0;
    // Stays empty until the detach request has ended, well or badly, so a test can wait on it to
    // learn that the coroutine got past its co_await.
    std::optional<Outcome> detached;

    bool enabled() const override { return on; }
    QCoro::Task<void> detach() override
    {
        // Counted before the request goes out, so a detach that hangs still shows as one call.
        ++detachCalls;
        json body; // a braced json inside a coroutine trips g++ 12
        body["device"] = "d1";
        // capture() turns a failed request into a stored Outcome, so the error does not leave this
        // coroutine and the test can inspect it later.
        detached = co_await capture(client->request(QStringLiteral("/api/models/detach"), body));
    }
    void dispose() override { disposed = true; }
};

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declared order, calling
// a _data slot before the test it feeds. Tests share nothing but m_platform, since servers and
// clients are locals of each test.
class ChatClientTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusMapping_data();
    void statusMapping();
    void requestTargets_data();
    void requestTargets();
    void requestShape();
    void timeLimit_data();
    void timeLimit();
    void authHeaders();
    void secretsNeverFollowRedirects_data();
    void secretsNeverFollowRedirects();
    void answersAreBounded_data();
    void answersAreBounded();
    void tokenCheckHasATotalLimit();
    void signIn_data();
    void signIn();
    void sessionRecord_data();
    void sessionRecord();
    void closeStopsNewCalls();
    void clientDeletedDuringCall();
    void closeWithWorker_data();
    void closeWithWorker();
    void uploadFile();
    void uploadFailure_data();
    void uploadFailure();
    void serviceBase_data();
    void serviceBase();
    void origin_data();
    void origin();
    void recordsCallsOnceDiagnosticsStarted();

private:
    MemoryPlatform m_platform;
};

// The rows show that the same status means different things on different paths. What varies is the
// error kind, whether the service's detail is shown, and whether the client reports that the
// sign-in has ended.
void ChatClientTest::statusMapping_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("kind"); // empty: success
    QTest::addColumn<QString>("text"); // the error text, or the result as JSON
    // True where onUnauthorized must be called, which in this table happens together with
    // LoginRequired.
    QTest::addColumn<bool>("signsOut");

    // Shared by rows that show the detail and rows that hide it, so the difference between them
    // comes from the call and its status, not from the body.
    const QByteArray detail = R"({"detail":"服务说明"})";
    // An empty kind marks a row that must succeed; its text column then holds the expected result
    // as JSON.
    const QString ok;
    // clang-format off
    QTest::newRow("events 500 hides detail") << "/api/chat/events?after_seq=42" << false << 500 << detail << "MessageError" << generic(500) << false;
    // On the sign-in path a 401 means wrong credentials, not an ended session, so the detail is
    // shown and nobody is signed out. The auth/me row below behaves the same way.
    QTest::newRow("login 401 shows detail") << "/api/auth/login" << true << 401 << QByteArray(R"({"detail":"账号或密码错误"})") << "MessageError" << "账号或密码错误" << false;
    QTest::newRow("auth/me 401 shows detail") << "/api/auth/me" << false << 401 << detail << "MessageError" << "服务说明" << false;
    // Posting a message turns 429 or 403 into a quota error only when a readable detail comes with
    // it. The next row has the same path and status but plain text as its body, and falls back to
    // an ordinary MessageError.
    QTest::newRow("messages 429 quota") << "/api/chat/messages" << true << 429 << QByteArray(R"({"detail":"今日消息已用完"})") << "MessageQuotaReached" << "今日消息已用完" << false;
    QTest::newRow("messages 429 no JSON") << "/api/chat/messages" << true << 429 << QByteArray("Too Many Requests") << "MessageError" << unavailable << false;
    QTest::newRow("messages 403 quota") << "/api/chat/messages" << true << 403 << detail << "MessageQuotaReached" << "服务说明" << false;
    QTest::newRow("files/send 403 detail not text") << "/api/chat/files/send" << true << 403 << QByteArray(R"({"detail":7})") << "MessageError" << unavailable << false;
    // Shares its base path with the quota rows but is a GET with a query, and its 429 is an
    // ordinary failure with the detail hidden.
    QTest::newRow("messages with query 429") << "/api/chat/messages?before=9" << false << 429 << detail << "MessageError" << generic(429) << false;
    QTest::newRow("session 429") << "/api/chat/session" << false << 429 << detail << "MessageError" << generic(429) << false;
    QTest::newRow("settings 429 shows detail") << "/api/account/settings" << true << 429 << detail << "MessageError" << "服务说明" << false;
    QTest::newRow("quota 500 hides detail") << "/api/account/message-quota" << false << 500 << detail << "MessageError" << generic(500) << false;
    QTest::newRow("session 401 signs out") << "/api/chat/session" << false << 401 << detail << "LoginRequired" << QString() << true;
    // The body is empty here, so the 401 alone must be enough to sign out.
    QTest::newRow("messages 401 signs out") << "/api/chat/messages" << true << 401 << QByteArray() << "LoginRequired" << QString() << true;
    QTest::newRow("campus 401 signs out") << "/api/campus/tqu/status" << false << 401 << detail << "LoginRequired" << QString() << true;
    QTest::newRow("campus 403 shows detail") << "/api/campus/tqu/status" << false << 403 << QByteArray(R"({"detail":"校园账号未连接"})") << "MessageError" << "校园账号未连接" << false;
    QTest::newRow("admin 404 without body") << "/api/admin/users/7" << false << 404 << QByteArray() << "MessageError" << unavailable << false;
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is an opening bracket and cannot
    // continue it. The body is therefore invalid and its detail counts as unreadable.
    QTest::newRow("error body not UTF-8") << "/api/auth/login" << true << 400 << QByteArray("{\"detail\":\"\xc3\x28\"}") << "MessageError" << unavailable << false;
    // The one error status in the table that counts as success: the client builds the result
    // itself, as the reply has no body. The next row shows that 410 on another models path stays
    // an error.
    QTest::newRow("model result 410 expired") << "/api/models/results/job-1" << true << 410 << QByteArray() << ok << R"({"accepted":false,"expired":true})" << false;
    QTest::newRow("models next 410") << "/api/models/next" << false << 410 << QByteArray(R"({"detail":"任务已过期"})") << "MessageError" << "任务已过期" << false;
    QTest::newRow("chat 410") << "/api/chat/files/abc" << false << 410 << detail << "MessageError" << generic(410) << false;
    QTest::newRow("200 object") << "/api/chat/session" << false << 200 << QByteArray(R"({"timeline_id":"t1","seq":3,"x":[1.5,true]})") << ok << R"({"timeline_id":"t1","seq":3,"x":[1.5,true]})" << false;
    QTest::newRow("201 object") << "/api/admin/users" << true << 201 << QByteArray(R"({"id":5})") << ok << R"({"id":5})" << false;
    // A success status is not enough, because the body must also be a JSON object. A list, HTML,
    // broken UTF-8 and an empty 204 each end in TransportError; the text column is empty, so the
    // message is not compared.
    QTest::newRow("200 list") << "/api/chat/session" << false << 200 << QByteArray("[1,2]") << "TransportError" << QString() << false;
    QTest::newRow("200 not JSON") << "/api/account/settings" << false << 200 << QByteArray("<html></html>") << "TransportError" << QString() << false;
    QTest::newRow("200 not UTF-8") << "/api/chat/session" << false << 200 << QByteArray("{\"a\":\"\xff\"}") << "TransportError" << QString() << false;
    QTest::newRow("204 empty") << "/api/auth/logout" << true << 204 << QByteArray() << "TransportError" << QString() << false;
    // clang-format on
}

void ChatClientTest::statusMapping()
{
    QFETCH(QString, path);
    QFETCH(bool, post);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(bool, signsOut);

    ScriptedServer server;
    server.script = [&](const ReceivedRequest &) {
        return ScriptedReply {status, body};
    };
    ChatClient client(m_platform.random, server.base());
    // Every row starts signed in, so a 401 arrives at a client that holds a token.
    client.restoreSignIn(QStringLiteral("t"));
    int signedOut = 0;
    client.onUnauthorized = [&] {
        ++signedOut;
    };

    // Passing a body selects POST and leaving it out selects GET. The content does not matter, as
    // the script replies without looking at the request.
    const Outcome outcome
        = settle(post ? client.request(path, json {{"text", "hi"}}) : client.request(path));

    // Exactly one request may arrive, so a failed call must not be repeated behind the caller's
    // back.
    QCOMPARE(server.received.size(), 1);
    QCOMPARE(outcome.kind, kind);
    // The kind was compared just above and a mismatch would have returned, so the value is read
    // only for a call that succeeded.
    if (kind.isEmpty())
        QVERIFY(sameJson(*outcome.value, json::parse(text.toStdString())));
    else if (!text.isEmpty())
        QCOMPARE(outcome.text, text);
    // A count rather than a flag, so a callback that fires twice for one 401 also fails the test.
    QCOMPARE(signedOut, signsOut ? 1 : 0);
}

void ChatClientTest::requestTargets_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("target");
    // Text that is already percent-encoded must not be encoded again, which would turn %E4 into
    // %25E4.
    QTest::newRow("query kept as given")
        << "/api/chat/events?after_seq=5&q=%E4%B8%AD%20x"
        << QByteArray("/api/chat/events?after_seq=5&q=%E4%B8%AD%20x");
    // The Chinese characters become their UTF-8 bytes, E4 B8 AD and E6 96 87, and the space
    // becomes %20.
    QTest::newRow("unencoded text encoded once")
        << "/api/campus/tqu/search?q=中 文"
        << QByteArray("/api/campus/tqu/search?q=%E4%B8%AD%20%E6%96%87");
    // As a URL reference, two leading slashes would name another host. The expected target has one
    // slash and arrives at the test server, so the host name has become part of the path.
    QTest::newRow("double slash stays on the service")
        << "//elsewhere.example/api/x" << QByteArray("/elsewhere.example/api/x");
}

void ChatClientTest::requestTargets()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, target);
    ScriptedServer server;
    server.script = [](const ReceivedRequest &) {
        return ScriptedReply {200, "{}"};
    };
    ChatClient client(m_platform.random, server.base());

    QVERIFY(settle(client.request(path)).value);
    // value(0) yields an empty request when none arrived, so the comparison fails instead of
    // indexing past the end.
    QCOMPARE(server.received.value(0).target, target);
}

void ChatClientTest::requestShape()
{
    ScriptedServer server;
    server.script = [](const ReceivedRequest &) {
        return ScriptedReply {200, "{}"};
    };
    ChatClient client(m_platform.random, server.base());

    // Sent before any sign-in, which is why the GET checked below must have no authorization
    // header. The POST that follows restoreSignIn() must have one.
    settle(client.request(QStringLiteral("/api/auth/options")));
    client.restoreSignIn(QStringLiteral("tok-1"));
    const json body = {{"text", "你好"}, {"client_message_id", "00ff"}, {"n", 1.25}};
    settle(client.request(QStringLiteral("/api/chat/messages"), body));

    QCOMPARE(server.received.size(), 2);
    const ReceivedRequest get = server.received[0];
    QCOMPARE(get.method, QByteArray("GET"));
    QVERIFY(!get.headers.contains("authorization"));
    QVERIFY(!get.headers.contains("content-type"));
    const ReceivedRequest post = server.received[1];
    QCOMPARE(post.method, QByteArray("POST"));
    QCOMPARE(post.headers.value("authorization"), QByteArray("Bearer tok-1"));
    QCOMPARE(post.headers.value("content-type"), QByteArray("application/json"));
    // Compares parsed JSON, not bytes, so key order and spacing in the sent body are free to
    // change.
    QVERIFY(json::parse(post.body.toStdString()) == body);
}

// The two ways a reply can stop: nothing arrives at all, or the head arrives and the body never
// completes. The second needs a limit that still applies after the headers.
void ChatClientTest::timeLimit_data()
{
    QTest::addColumn<bool>("stallInBody");
    QTest::newRow("no answer") << false;
    QTest::newRow("head then a stalled body") << true;
}

void ChatClientTest::timeLimit()
{
    QFETCH(bool, stallInBody);
    ScriptedServer server;
    server.script = [&](const ReceivedRequest &) {
        ScriptedReply reply {200, R"({"a":1})"};
        reply.silent = !stallInBody;
        reply.stallInBody = stallInBody;
        return reply;
    };
    ChatClient client(m_platform.random, server.base());
    // 150 ms keeps the waits short. A plain request and an upload are both tried, since each has
    // to give up by itself against this server.
    client.setTimeLimits({std::chrono::milliseconds(150), std::chrono::milliseconds(150)});

    QCOMPARE(settle(client.request(QStringLiteral("/api/chat/session"))).kind,
             QStringLiteral("TransportError"));
    QCOMPARE(settle(client.uploadFile(QStringLiteral("a.txt"), "abc")).kind,
             QStringLiteral("TransportError"));
}

void ChatClientTest::authHeaders()
{
    ChatClient client(m_platform.random, QUrl(QStringLiteral("https://svc.example")));
    // Without a token the map is empty, not an Authorization entry with a bare Bearer in it.
    QVERIFY(client.authHeaders().isEmpty());
    client.restoreSignIn(QStringLiteral("abc.def"));
    const HeaderMap expected {{QStringLiteral("Authorization"), QStringLiteral("Bearer abc.def")}};
    QCOMPARE(client.authHeaders(), expected);
}

void ChatClientTest::secretsNeverFollowRedirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("call");
    // Four statuses by five calls give 20 rows, named like "301 upload".
    for (const int status : {301, 302, 307, 308}) {
        for (const char *call : {"request", "sign-in", "upload", "diagnostics", "token check"})
            QTest::addRow("%d %s", status, call) << status << QString::fromLatin1(call);
    }
}

void ChatClientTest::secretsNeverFollowRedirects()
{
    QFETCH(int, status);
    QFETCH(QString, call);
    // Needs no script, because the test passes only if nothing reaches it. It is declared before
    // the service, whose script holds a reference to it, and so is destroyed after it.
    ScriptedServer elsewhere;
    ScriptedServer service;
    service.script = [&](const ReceivedRequest &request) {
        ScriptedReply reply {status, QByteArray()};
        // Points at the same path on the other server, so a client that followed the redirect
        // would leave a request in elsewhere.received.
        reply.location = elsewhere.base().toEncoded() + request.target;
        return reply;
    };
    ChatClient client(m_platform.random, service.base());
    client.restoreSignIn(QStringLiteral("secret-token"));

    Outcome outcome;
    if (call == QLatin1String("request")) {
        outcome = settle(client.request(QStringLiteral("/api/chat/session")));
    } else if (call == QLatin1String("sign-in")) {
        // Wraps the call in a coroutine that returns JSON, so it can go through settle() like the
        // others. The lambda is a temporary, and the coroutine uses its captures, so it has to
        // finish within this statement.
        outcome = settle([&]() -> QCoro::Task<json> {
            co_await client.signIn(QStringLiteral("alice"), QStringLiteral("password"));
            co_return json::object();
        }());
    } else if (call == QLatin1String("upload")) {
        outcome = settle(client.uploadFile(QStringLiteral("a.txt"), "abc"));
    } else if (call == QLatin1String("diagnostics")) {
        // Starting diagnostics hands no error to this test, so the kind is filled in by hand to
        // satisfy the shared check. What counts for this call is that elsewhere received nothing.
        QCoro::waitFor(client.diagnostics()->start());
        outcome.kind = QStringLiteral("TransportError");
    } else {
        // The ticket request is refused; the token check that follows is redirected too.
        outcome = settle([&]() -> QCoro::Task<json> {
            co_await client.prepareSocket();
            co_return json::object();
        }());
        QCOMPARE(service.received.size(), 2);
        QCOMPARE(service.received.last().target, QByteArray("/api/auth/me"));
    }
    QCOMPARE(outcome.kind, QStringLiteral("TransportError"));
    QVERIFY(!service.received.isEmpty());
    QVERIFY2(elsewhere.received.isEmpty(), elsewhere.received.value(0).target.constData());
}

void ChatClientTest::answersAreBounded_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    // The outer object is one level and the arrays add depth - 1, so nested(3) gives {"a":[[]]}.
    auto nested = [](int depth) -> QByteArray {
        return R"({"a":)" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
    };
    // Adds 8 bytes around its argument: six before it and two after. The size rows below rely on
    // that.
    auto text = [](const QByteArray &inside) -> QByteArray {
        return R"({"a":")" + inside + R"("})";
    };
    // 64 levels are accepted and 65 are not, so these two rows pin the exact edge.
    QTest::newRow("nested to the limit") << nested(64) << true;
    QTest::newRow("nested past the limit") << nested(65) << false;
    QTest::newRow("nested 100000 deep") << nested(100000) << false;
    // A thousand brackets inside a string are text, so they must not count towards the depth.
    QTest::newRow("brackets inside text") << text(QByteArray(1000, '[')) << true;
    // 8 MiB less 8, plus the 8 bytes text() adds, is exactly 8388608 bytes and is still accepted.
    // The next row leaves out the subtraction and ends up 8 bytes over.
    QTest::newRow("8 MiB") << text(QByteArray(8 * 1024 * 1024 - 8, 'x')) << true;
    QTest::newRow("over 8 MiB") << text(QByteArray(8 * 1024 * 1024, 'x')) << false;
}

void ChatClientTest::answersAreBounded()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    ScriptedServer server;
    server.script = [&](const ReceivedRequest &) {
        return ScriptedReply {200, body};
    };
    ChatClient client(m_platform.random, server.base());
    const Outcome outcome = settle(client.request(QStringLiteral("/api/chat/session")));
    QCOMPARE(outcome.value.has_value(), accepted);
    if (!accepted)
        QCOMPARE(outcome.kind, QStringLiteral("TransportError"));
}

void ChatClientTest::tokenCheckHasATotalLimit()
{
    ScriptedServer server;
    // prepareSocket() asks for a ticket first. The 500 makes that fail, which leads to the token
    // check, and the check gets the slow 401.
    server.script = [&](const ReceivedRequest &request) {
        if (request.target == "/api/auth/ws-ticket")
            return ScriptedReply {500, QByteArray()};
        // An answer that keeps trickling in never goes quiet long enough for an idle limit.
        ScriptedReply reply {401, QByteArray(200, ' ')};
        reply.trickleMs = 50;
        return reply;
    };
    ChatClient client(m_platform.random, server.base());
    client.restoreSignIn(QStringLiteral("tok"));
    // Only the fourth limit, 300 ms, is short. Pieces keep arriving far more often than every 2000
    // ms, so the other limits have no reason to end the check.
    client.setTimeLimits({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                          std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
    bool signedOut = false;
    client.onUnauthorized = [&signedOut] {
        signedOut = true;
    };
    const Outcome outcome = QCoro::waitFor(capture([&]() -> QCoro::Task<json> {
        co_await client.prepareSocket();
        co_return json::object();
    }()));
    // The check ended without an answer, so the ticket's own failure is reported.
    QCOMPARE(outcome.kind, QStringLiteral("MessageError"));
    // The 401 belonged to an answer that never completed, so it must not be taken as proof that
    // the token is invalid.
    QVERIFY(!signedOut);
}

void ChatClientTest::signIn_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("token"); // empty: the sign-in fails and the client has none
    // Only a non-empty text token makes a sign-in succeed. The next three rows also have status
    // 200 but fail because the token is missing, empty or a number.
    QTest::newRow("token") << 200 << QByteArray(R"({"token":"t-9"})") << "t-9";
    QTest::newRow("no token") << 200 << QByteArray(R"({"user":"a"})") << QString();
    QTest::newRow("empty token") << 200 << QByteArray(R"({"token":""})") << QString();
    QTest::newRow("token not text") << 200 << QByteArray(R"({"token":7})") << QString();
    QTest::newRow("refused") << 401 << QByteArray(R"({"detail":"账号或密码错误"})") << QString();
}

void ChatClientTest::signIn()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, token);
    ScriptedServer server;
    server.script = [&](const ReceivedRequest &) {
        return ScriptedReply {status, answer};
    };
    ChatClient client(m_platform.random, server.base());
    const Outcome outcome = QCoro::waitFor(capture([&]() -> QCoro::Task<json> {
        // The spaces around both values are deliberate: the body checked below must contain them
        // unchanged, so the client does not trim.
        co_await client.signIn(QStringLiteral("  alice "), QStringLiteral(" pw "));
        co_return json::object();
    }()));
    QCOMPARE(outcome.value.has_value(), !token.isEmpty());
    // An absent token becomes an empty string here, which matches the empty column of the failing
    // rows.
    QCOMPARE(client.token().value_or(QString()), token);
    // A fresh sign-in needs no socket tickets until its session says so.
    QVERIFY(!client.ticketMode());
    QCOMPARE(server.received.size(), 1);
    QCOMPARE(server.received[0].target, QByteArray("/api/auth/login"));
    QVERIFY(sameJson(json::parse(server.received[0].body.toStdString()),
                     json::parse(R"({"username":"  alice ","password":" pw ","native":true})")));
}

void ChatClientTest::sessionRecord_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("fromCache");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("demo");
    QTest::addColumn<bool>("ticketMode");
    // clang-format off
    QTest::newRow("absent flags, from the service") << QByteArray(R"({"timeline_id":"t"})") << false << true << true << false;
    // Same record as the row above with the opposite demo result. A missing flag means enabled
    // when the service sent the record and disabled when it came from the cache.
    QTest::newRow("absent flags, from the cache") << QByteArray(R"({"timeline_id":"t"})") << true << true << false << false;
    // A flag of the wrong type is treated as missing, so the cache rule applies and demo is off.
    QTest::newRow("demo not a boolean, from the cache") << QByteArray(R"({"timeline_id":"t","demo_enabled":"yes"})") << true << true << false << false;
    QTest::newRow("demo off") << QByteArray(R"({"timeline_id":"t","demo_enabled":false})") << false << true << false << false;
    // Ticket mode needs an explicit false. A missing flag, true, or a non-boolean such as 0 leaves
    // it off, as the other valid rows show.
    QTest::newRow("not a development identity") << QByteArray(R"({"timeline_id":"t","development_identity":false})") << false << true << true << true;
    QTest::newRow("development identity") << QByteArray(R"({"timeline_id":"t","development_identity":true})") << false << true << true << false;
    QTest::newRow("identity not a boolean") << QByteArray(R"({"timeline_id":"t","development_identity":0})") << false << true << true << false;
    // timeline_id is required and must be text, so this row and the two after it have to be
    // rejected. Their last two columns are fillers that are not compared.
    QTest::newRow("no timeline") << QByteArray(R"({"demo_enabled":true})") << false << false << false << false;
    QTest::newRow("timeline not text") << QByteArray(R"({"timeline_id":3})") << true << false << false << false;
    QTest::newRow("not an object") << QByteArray(R"(["t"])") << false << false << false << false;
    // clang-format on
}

void ChatClientTest::sessionRecord()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, fromCache);
    QFETCH(bool, valid);
    QFETCH(bool, demo);
    QFETCH(bool, ticketMode);
    const json value = json::parse(record.toStdString());
    const auto absent
        = fromCache ? ChatSession::AbsentDemo::Disabled : ChatSession::AbsentDemo::Enabled;
    // Invalid records must throw, and there is then no session to look at, so the row ends here.
    if (!valid) {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ChatSession::read(value, absent));
        return;
    }
    const ChatSession session = ChatSession::read(value, absent);
    QCOMPARE(session.timelineId, QStringLiteral("t"));
    QCOMPARE(session.demoEnabled, demo);
    QCOMPARE(session.ticketMode, ticketMode);
    // The whole original record is kept next to the parsed fields.
    QVERIFY(session.record == value);

    // A kept sign-in asks for tickets until the session says otherwise.
    ChatClient client(m_platform.random, QUrl(QStringLiteral("http://127.0.0.1:9")));
    client.restoreSignIn(QStringLiteral("tok"));
    QVERIFY(client.ticketMode());
    // Adopting the session replaces the mode set by restoreSignIn(), in either direction. Nothing
    // is sent to the address above.
    client.adoptSession(session);
    QCOMPARE(client.ticketMode(), ticketMode);
}

void ChatClientTest::closeStopsNewCalls()
{
    ScriptedServer server;
    server.script = [](const ReceivedRequest &) {
        return ScriptedReply {201, R"({"id":"f"})"};
    };
    ChatClient client(m_platform.random, server.base());

    client.close();
    // Closing twice must be harmless, with the second call changing nothing.
    client.close();

    QVERIFY(client.closed());
    QVERIFY(client.diagnostics()->closed());
    // A call on a closed client fails through its task like any transport failure, and the check
    // at the end shows that it never reached the server.
    QCOMPARE(settle(client.request(QStringLiteral("/api/chat/session"))).kind,
             QStringLiteral("TransportError"));
    QCOMPARE(settle(client.uploadFile(QStringLiteral("a.txt"), "abc")).kind,
             QStringLiteral("TransportError"));
    QVERIFY(server.received.isEmpty());
}

void ChatClientTest::clientDeletedDuringCall()
{
    ScriptedServer server;
    server.script = [](const ReceivedRequest &) {
        ScriptedReply reply;
        reply.silent = true;
        return reply;
    };
    auto *client = new ChatClient(m_platform.random, server.base());
    // A QCoro task starts running when it is created, so the request is already on its way before
    // anything waits for it.
    QCoro::Task<Outcome> pending = capture(client->request(QStringLiteral("/api/chat/session")));
    // Runs the event loop until the server has the request. Without this the client could be
    // deleted before the call was really in flight.
    QTRY_COMPARE(server.received.size(), 1);

    delete client;

    // The caller still holds the task after the client is gone, so it must end with an error and
    // not stay suspended for good.
    QCOMPARE(QCoro::waitFor(pending).kind, QStringLiteral("TransportError"));
}

void ChatClientTest::closeWithWorker_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("detachHangs");
    // The rows cover the three ways to close: no worker to wait for, a detach that finishes, and
    // one that has to be cut off.
    QTest::newRow("not enabled: closes at once") << false << false;
    QTest::newRow("enabled: closes after the detach") << true << false;
    QTest::newRow("enabled, detach hangs: closes at the limit") << true << true;
}

void ChatClientTest::closeWithWorker()
{
    QFETCH(bool, enabled);
    QFETCH(bool, detachHangs);
    ScriptedServer server;
    server.script = [&](const ReceivedRequest &request) {
        ScriptedReply reply {200, "{}"};
        // Only the detach is left unanswered. Session calls still get a reply, so one that fails
        // shows that the client has closed.
        reply.silent = detachHangs && request.target == "/api/models/detach";
        return reply;
    };
    auto worker = std::make_shared<FakeWorker>();
    ChatClient client(m_platform.random, server.base());
    // The third limit bounds how long closing waits for the detach. At 30 ms it runs out well
    // before the 400 ms limits, so the cut-off comes from closing.
    client.setTimeLimits({std::chrono::milliseconds(400), std::chrono::milliseconds(400),
                          std::chrono::milliseconds(30)});
    worker->client = &client;
    worker->on = enabled;
    client.setPersonalModels(worker);

    client.close();
    // The second close() arrives while a detach may still be running and must not start another,
    // hence the count of one below.
    client.close();

    // Checked before the event loop runs again, so close() itself has to dispose of the worker and
    // start the detach.
    QVERIFY(worker->disposed);
    QCOMPARE(worker->detachCalls, enabled ? 1 : 0);
    // A probe that sends a new request each time it is called, because the client's state can
    // change between calls.
    const auto session = [&] {
        return settle(client.request(QStringLiteral("/api/chat/session")));
    };
    if (detachHangs) {
        // Until the limit passes, the probe may still succeed with an empty kind. QTRY_COMPARE
        // evaluates it again and again until the client has closed.
        QTRY_COMPARE(session().kind, QStringLiteral("TransportError"));
        // Closing must also end the hanging detach. The default Outcome stands in while there is
        // no result yet.
        QTRY_COMPARE(worker->detached.value_or(Outcome {}).kind, QStringLiteral("TransportError"));
        return;
    }
    if (enabled) {
        // The HTTP client stays open for the detach and closes right after it.
        QTRY_VERIFY(worker->detached);
        QVERIFY(worker->detached->value);
    }
    QCOMPARE(session().kind, QStringLiteral("TransportError"));
    // The detach is the only request that may arrive; the probe on the line above must have been
    // stopped inside the client.
    QCOMPARE(server.received.size(), enabled ? 1 : 0);
}

void ChatClientTest::uploadFile()
{
    ScriptedServer server;
    // The file name here lacks the plus sign of the name sent below, so the test can tell that the
    // result is the service's record and not an echo of the argument.
    const QByteArray stored
        = R"({"id":"f-1","filename":"报告 #1 & 附录.pdf","size":3,"mime":"application/pdf"})";
    server.script = [&](const ReceivedRequest &) {
        return ScriptedReply {201, stored};
    };
    ChatClient client(m_platform.random, server.base());
    client.restoreSignIn(QStringLiteral("tok"));
    // Each special character would damage a query that was not encoded: # starts a fragment, &
    // starts a new parameter, and + may be read as a space.
    const QString name = QStringLiteral("报告 #1 & 附录+.pdf");

    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once.
    const Outcome outcome = settle(client.uploadFile(name, QByteArray("\x00\x01\x02", 3)));

    QVERIFY(outcome.value);
    QVERIFY(*outcome.value == json::parse(stored.toStdString()));
    const ReceivedRequest request = server.received.value(0);
    QCOMPARE(request.method, QByteArray("POST"));
    const QUrl target(QString::fromLatin1(request.target));
    QCOMPARE(target.path(), QStringLiteral("/api/chat/files"));
    const QUrlQuery query(target);
    // A single parameter shows that the & in the name did not split the query.
    QCOMPARE(query.queryItems().size(), 1);
    QCOMPARE(query.queryItemValue(QStringLiteral("filename"), QUrl::FullyDecoded), name);
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/octet-stream"));
    QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer tok"));
    QCOMPARE(request.body, QByteArray("\x00\x01\x02", 3));
}

void ChatClientTest::uploadFailure_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("signsOut");
    QTest::newRow("500") << 500 << false;
    // An upload is complete only with 201, so even a 200 is reported as a failure.
    QTest::newRow("200 is not 201") << 200 << false;
    // Differs from an ordinary request, where a 401 gives LoginRequired. Here the callback fires
    // but the caller still gets the upload message.
    QTest::newRow("401 signs out, still a message error") << 401 << true;
}

void ChatClientTest::uploadFailure()
{
    QFETCH(int, status);
    QFETCH(bool, signsOut);
    ScriptedServer server;
    server.script = [&](const ReceivedRequest &) {
        // The detail must not show up in the error, whose text is built from the status alone.
        return ScriptedReply {status, R"({"detail":"不该显示"})"};
    };
    ChatClient client(m_platform.random, server.base());
    int signedOut = 0;
    client.onUnauthorized = [&] {
        ++signedOut;
    };

    const Outcome outcome = settle(client.uploadFile(QStringLiteral("a.txt"), "abc"));

    QCOMPARE(outcome.kind, QStringLiteral("MessageError"));
    QCOMPARE(outcome.text, QStringLiteral("文件上传失败（%1）").arg(status));
    QCOMPARE(signedOut, signsOut ? 1 : 0);
}

void ChatClientTest::serviceBase_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QUrl>("expected");
    const QUrl fallback = ChatClient::defaultBase;
    // A null byte array stands for a variable that is not set; the test tells it apart with
    // isNull().
    QTest::newRow("unset") << QByteArray() << fallback;
    QTest::newRow("https") << QByteArray("https://svc.example.org")
                           << QUrl("https://svc.example.org");
    // The trailing slash is dropped and the port is kept.
    QTest::newRow("https with port and slash")
        << QByteArray("https://svc.example.org:8443/") << QUrl("https://svc.example.org:8443");
    QTest::newRow("http on 127.0.0.1")
        << QByteArray("http://127.0.0.1:8000") << QUrl("http://127.0.0.1:8000");
    QTest::newRow("http on ::1") << QByteArray("http://[::1]:9000") << QUrl("http://[::1]:9000");
    QTest::newRow("http on localhost")
        << QByteArray("http://localhost:9") << QUrl("http://localhost:9");
    QTest::newRow("http remote refused") << QByteArray("http://svc.example.org") << fallback;
    QTest::newRow("http on a lookalike refused")
        << QByteArray("http://127.0.0.1.evil.example") << fallback;
    QTest::newRow("other scheme refused") << QByteArray("ftp://svc.example.org") << fallback;
    // The value must be a bare origin, so an otherwise valid https address with a path is refused.
    QTest::newRow("with a path refused") << QByteArray("https://svc.example.org/api") << fallback;
    QTest::newRow("garbage refused") << QByteArray("not an origin") << fallback;
}

void ChatClientTest::serviceBase()
{
    QFETCH(QByteArray, value);
    QFETCH(QUrl, expected);
    if (value.isNull())
        qunsetenv("ZHIXIU_SERVICE_ORIGIN");
    else
        qputenv("ZHIXIU_SERVICE_ORIGIN", value);

    QCOMPARE(ChatClient::serviceBase(), expected);
    // A client built without a base must arrive at the same address by itself.
    QCOMPARE(ChatClient(m_platform.random).base, expected);
    // The environment belongs to the whole process, so the value is removed before another test
    // builds a client.
    qunsetenv("ZHIXIU_SERVICE_ORIGIN");
}

void ChatClientTest::origin_data()
{
    QTest::addColumn<QUrl>("base");
    QTest::addColumn<QString>("origin");
    // 443 is the default port for https and is left out, and the host is lowercased.
    QTest::newRow("default port left out")
        << QUrl("https://Svc.Example:443") << "https://svc.example";
    QTest::newRow("other port kept") << QUrl("http://127.0.0.1:8080") << "http://127.0.0.1:8080";
    // 80 is the default for http, and the brackets of the IPv6 address must survive its removal.
    QTest::newRow("ipv6 loopback") << QUrl("http://[::1]:80") << "http://[::1]";
}

void ChatClientTest::origin()
{
    QFETCH(QUrl, base);
    QFETCH(QString, origin);
    QCOMPARE(ChatClient(m_platform.random, base).origin(), origin);
}

void ChatClientTest::recordsCallsOnceDiagnosticsStarted()
{
    ScriptedServer server;
    // The return type is spelled out so that each branch can return a braced list.
    server.script = [](const ReceivedRequest &request) -> ScriptedReply {
        if (request.target == "/api/diagnostics")
            return {200, R"({"enabled":true,"session":"d-1","accepted":true})"};
        if (request.target.startsWith("/api/chat/events"))
            return {500, R"({"detail":"x"})"};
        // Made to show what a record leaves out: kbList has two entries, one of them empty, and
        // note holds text that must not be uploaded.
        if (request.target == "/api/campus/tqu/data")
            return {200, R"({"year":2024,"kbList":[{"name":"高数"},{}],"note":"秘密"})"};
        return {200, R"({"timeline_id":"t"})"};
    };
    ChatClient client(std::make_shared<platform::SystemRandom>(), server.base());
    client.restoreSignIn(QStringLiteral("secret-token"));

    // Fails before diagnostics have started, so it must not appear among the recorded events.
    settle(client.request(QStringLiteral("/api/chat/events?after_seq=1")));
    QVERIFY(settle(client.request(QStringLiteral("/api/chat/session"))).value);
    // Starting is asynchronous. The calls below must wait for it, or they could go unrecorded too.
    QTRY_COMPARE(BetaDiagnostics::current(), client.diagnostics());
    settle(client.request(QStringLiteral("/api/chat/events?after_seq=1")));
    settle(client.request(QStringLiteral("/api/campus/tqu/data"),
                          json {{"password", "p"}, {"year", 2024}}));
    // Sends the queued events now, which makes the upload the last request the server received.
    QCoro::waitFor(client.diagnostics()->flush());

    const ReceivedRequest upload = server.received.last();
    QCOMPARE(upload.method, QByteArray("POST"));
    QCOMPARE(upload.target, QByteArray("/api/diagnostics"));
    QVERIFY(!upload.body.contains("secret-token"));
    // Requests 0 and 1 are the events and session calls. The one after them carries the token in
    // its header, the place for it, while the upload body must not contain it.
    QCOMPARE(server.received[2].headers.value("authorization"), QByteArray("Bearer secret-token"));
    const json events = json::parse(upload.body.toStdString())["events"];
    // The start event plus the two calls made after it; the earlier events and session calls are
    // missing as intended.
    QCOMPARE(events.size(), std::size_t(3));
    QVERIFY(events[0]["data"]["event"] == "client_started");

    json failed = events[1]["data"];
    // The elapsed time differs on each run, so only its type is checked before it is removed for
    // the exact comparison.
    QVERIFY(failed["elapsed_ms"].is_number_integer());
    failed.erase("elapsed_ms");
    // The path is recorded without its query, and the service's detail is absent. An exact match
    // means any extra field in the record fails the test.
    json expectedFailure = json::parse(R"({"event":"client_http","path":"/api/chat/events",
        "method":"GET","request":{},"status":500,"error_type":"MessageError",
        "platform":"windows"})");
    // Taken from the program's version at run time, so a new version does not break the test.
    expectedFailure["build"] = appVersion;
    QVERIFY(sameJson(failed, expectedFailure));
    json succeeded = events[2]["data"];
    succeeded.erase("elapsed_ms");
    // The password is gone from the request and only the year is kept. In the response the list is
    // reduced to its count, 2, and the note is dropped.
    json expectedSuccess = json::parse(R"({"event":"client_http","path":"/api/campus/tqu/data",
        "method":"POST","request":{"year":2024},"status":200,
        "response":{"year":2024,"kb_count":2},"platform":"windows"})");
    expectedSuccess["build"] = appVersion;
    QVERIFY(sameJson(succeeded, expectedSuccess));
}

// Supplies main() with an application object, which the sockets and coroutines need for their
// event loop. The moc file after it is required because a Q_OBJECT class is defined in this source
// file.
QTEST_MAIN(ChatClientTest)
#include "tst_chat_client.moc"
