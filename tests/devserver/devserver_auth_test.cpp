// The devserver's sign-in, token, ticket and diagnostics endpoints, over real HTTP on loopback.

#include "devserver_process.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <memory>

using zhixiu::testing::DevServerProcess;
using Json = nlohmann::ordered_json;

namespace {

// The detail text expected with a 401 for a missing token, an unknown one, a revoked one and a
// scheme other than Bearer. Both protectedPathsNeedToken and logoutRevokesOnlyThatToken compare
// against it, so a changed message is updated here once.
const QString expiredText = QStringLiteral("登录已过期，请重新登录");

// What send() brings back. Status 0 means that no HTTP status arrived, for instance after a
// timeout. A body that is not JSON leaves json as a discarded value, so both accessors give an
// empty string instead of throwing, and the comparison in the test then fails with readable
// output.
struct Answer
{
    int status = 0;
    Json json;

    QString detail() const
    {
        // The contains() check has to come before the subscript: on a const Json, operator[] with
        // an absent key is undefined behaviour rather than a null result.
        return json.is_object() && json.contains("detail") && json["detail"].is_string()
            ? QString::fromStdString(json["detail"].get<std::string>())
            : QString();
    }
    QString text(const char *key) const
    {
        return json.is_object() && json.contains(key) && json[key].is_string()
            ? QString::fromStdString(json[key].get<std::string>())
            : QString();
    }
};

// Json::dump() throws on text that is not valid UTF-8, so a payload with broken bytes has to be
// written as a raw QByteArray, as the "invalid UTF-8" row does.
QByteArray body(const Json &value)
{
    return QByteArray::fromStdString(value.dump());
}

// Turns a value into text for QCOMPARE, which then prints both sides on a mismatch. Because
// ordered_json keeps insertion order, comparing two dumps checks the order of the keys and the
// absence of extra keys as well as the values.
QString dump(const Json &value)
{
    return QString::fromStdString(value.dump());
}

// A file's permission bits in octal, or "missing".
QString mode(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("missing");
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives "600" and a
    // directory with 040700 gives "700".
    return QString::number(info.st_mode & 07777, 8);
}

} // namespace

// Most slots talk to one server that initTestCase starts; tests of start-up options, data folders
// and process exit launch their own. Qt Test runs slots in declaration order, and state on the
// shared server carries over: passwordChangeEndsEverySession leaves dave with a new password, so
// it must stay after me(), and diagnosticsForEnabledAccount counts alice's stored entries, so no
// earlier test may upload any for her. A _data function supplies the rows for the slot with the
// same name.
class DevServerAuthTest : public QObject
{
    Q_OBJECT

private:
    QNetworkAccessManager m_network;
    // The shared server behind get(), post() and login(). Tests with a server of their own must
    // call send() with that server's origin instead.
    std::unique_ptr<DevServerProcess> m_server;
    // Holds the accounts files until the test object is destroyed, so files written in a _data
    // function are still there when its rows run.
    QTemporaryDir m_files;

    // A --users file of these lines with these permission bits.
    QString accountsFile(const char *name, const QByteArray &lines, mode_t permissions)
    {
        // Gives an empty string when the file cannot be opened, fully written or given its
        // permissions.
        const QString path = m_files.filePath(QLatin1String(name));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size())
            return {};
        // Closing flushes the buffered bytes, so the server process can read the whole file. The
        // permissions are then set explicitly because those given at creation depend on the umask.
        file.close();
        return ::chmod(QFile::encodeName(path).constData(), permissions) == 0 ? path : QString();
    }

    // The one place where HTTP requests are made. It blocks until the reply finishes, running the
    // event loop meanwhile, and gives a default Answer after 30 seconds without one. An error
    // status such as 401 is an ordinary result here, not a failure.
    Answer send(const QUrl &origin, const QByteArray &method, const QString &path,
                const QByteArray &payload = {}, const QByteArray &authorization = {})
    {
        QNetworkRequest request(origin.resolved(QUrl(path)));
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        if (method != "GET")
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        // sendCustomRequest takes the verb as data, so GET, POST and DELETE share this path. The
        // unique_ptr owns the reply, which ends with this call on both return paths.
        std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, payload));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The spy's wait() needs a new signal, so a reply that had already finished would
        // otherwise cost the full 30 seconds and be reported as a timeout.
        if (!reply->isFinished() && !finished.wait(30000))
            return {};
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray bytes = reply->readAll();
        // The last argument turns exceptions off: an empty or non-JSON body yields a discarded
        // value, and the status is still reported.
        answer.json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
        return answer;
    }

    // Sends to the shared server. Leaving the token out sends no Authorization header at all.
    Answer get(const QString &path, const QString &token = {})
    {
        return send(m_server->origin(), "GET", path, {}, bearer(token));
    }
    Answer post(const QString &path, const Json &payload, const QString &token = {})
    {
        return send(m_server->origin(), "POST", path, body(payload), bearer(token));
    }

    static QByteArray bearer(const QString &token)
    {
        // An empty token gives an empty array, which send() takes as "no header". A failed login()
        // therefore shows up as a 401 in the request that follows, not as a malformed header.
        return token.isEmpty() ? QByteArray() : QByteArray("Bearer " + token.toUtf8());
    }

    // Signs in on the shared server and returns the token, or an empty string for any status other
    // than 200. This overload is a helper; the slot without parameters further down is the test of
    // the endpoint itself.
    QString login(const QString &username, const QString &password)
    {
        const Answer answer = post(QStringLiteral("/api/auth/login"),
                                   {{"username", username.toStdString()},
                                    {"password", password.toStdString()},
                                    {"native", true}});
        return answer.status == 200 ? answer.text("token") : QString();
    }

    // Returns null when the server does not start, so callers check the pointer with QVERIFY
    // before they use origin(). The caller owns the server and its lifetime ends with the pointer.
    static std::unique_ptr<DevServerProcess> startServer(const QStringList &arguments)
    {
        auto server = std::make_unique<DevServerProcess>(arguments);
        if (!server->start())
            return nullptr;
        return server;
    }

    static Json entry(const char *id)
    {
        // The fraction .25 is exact in binary, so the time comes back from the server as the same
        // text. The double braces around "event" matter: they make an object with one key, where
        // single braces would make an array of two strings.
        return {{"id", id}, {"at", 1700000000.25}, {"data", {{"event", "client_started"}}}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The accounts cover one case each: alice has diagnostics, bob is plain, dave is a
        // development account, root is an administrator and eve is disabled. Their passwords all
        // contain "-pass-", the marker that passwordsStayOffTheCommandLine searches for. The
        // --test-control flag opens the consume-ticket and entries routes that later tests rely
        // on.
        m_server = startServer({"--user", "alice:alice-pass-1", "--user", "bob:bob-pass-12",
                                "--user", "dave:dave-pass-1", "--admin", "root:root-pass-1",
                                "--user", "eve:eve-pass-12", "--disabled", "eve", "--diagnostics",
                                "alice", "--development", "dave", "--test-control"});
        QVERIFY(m_server);
        QVERIFY(m_files.isValid());
    }

    void passwordsStayOffTheCommandLine()
    {
        // Linux exposes a process's arguments here, separated by NUL bytes. QByteArray keeps those
        // bytes, so contains() searches through all the arguments.
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(m_server->processId()));
        QVERIFY(commandLine.open(QIODevice::ReadOnly));
        const QByteArray arguments = commandLine.readAll();
        // Finding a flag that was passed proves that the arguments were really read; on an empty
        // result the next check would pass without testing anything.
        QVERIFY2(arguments.contains("--diagnostics"), arguments.constData());
        QVERIFY2(!arguments.contains("-pass-"), arguments.constData());
        // The passwords are absent from the arguments, yet the server knows them, so they reached
        // it another way.
        QVERIFY(!login("alice", "alice-pass-1").isEmpty());
    }

    // The name ends at the first colon: "carol:carol:pass-1" is account carol with password
    // "carol:pass-1". The sign-in also fails if the carriage return is kept as part of the
    // password or the blank line is refused.
    void accountsFromFile()
    {
        // A CRLF line, a blank line and a password with a colon in it.
        const QString file
            = accountsFile("accounts", "carol:carol:pass-1\r\n\nroot2:root-pass-2\n", 0600);
        QVERIFY(!file.isEmpty());
        // Here --admin names an account that the file already defines and carries no password.
        const auto server = startServer({"--users", file, "--admin", "root2"});
        QVERIFY(server);
        for (const auto &[name, password, admin] :
             {std::tuple {"carol", "carol:pass-1", false}, {"root2", "root-pass-2", true}}) {
            // This request leaves "native" out and still reads a token from the body, so the field
            // is optional.
            const Answer token = send(server->origin(), "POST", "/api/auth/login",
                                      body({{"username", name}, {"password", password}}));
            QCOMPARE(token.status, 200);
            const Answer me
                = send(server->origin(), "GET", "/api/auth/me", {}, bearer(token.text("token")));
            QCOMPARE(dump(me.json["admin"]), QString::fromLatin1(admin ? "true" : "false"));
        }
    }

    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("default") << QStringList {} << false;
        QTest::newRow("--registration") << QStringList {"--registration"} << true;
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, enabled);
        // Registration is chosen on the command line, so each row needs a server of its own.
        const auto server = startServer(arguments);
        QVERIFY(server);
        const Answer answer = send(server->origin(), "GET", "/api/auth/options");
        QCOMPARE(answer.status, 200);
        QCOMPARE(dump(answer.json), dump({{"registration_enabled", enabled}}));
    }

    // The requests carry no token. With --test-control the entries route answers 401 in that case,
    // as protectedPathsNeedToken shows, so a 404 here means that the route does not exist, not
    // that it is guarded.
    void testControlOnlyWhenAsked()
    {
        const auto server = startServer({});
        QVERIFY(server);
        QCOMPARE(send(server->origin(), "GET", "/api/diagnostics/entries").status, 404);
        QCOMPARE(
            send(server->origin(), "POST", "/api/test/consume-ticket", R"({"ticket":"x"})").status,
            404);
    }

    // An empty detail marks the row that must succeed. An unknown name and a wrong password share
    // one message, so the answer does not tell which names exist. The two rows for eve fix the
    // order of checks: the server says that an account is disabled only when the password is
    // right.
    void login_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("detail");
        QTest::newRow("correct") << "alice"
                                 << "alice-pass-1" << QString();
        QTest::newRow("wrong password") << "alice"
                                        << "alice-pass-2"
                                        << "账号或密码错误";
        QTest::newRow("unknown account") << "nobody"
                                         << "alice-pass-1"
                                         << "账号或密码错误";
        QTest::newRow("name is matched exactly") << " alice"
                                                 << "alice-pass-1"
                                                 << "账号或密码错误";
        QTest::newRow("disabled") << "eve"
                                  << "eve-pass-12"
                                  << "账号已停用";
        QTest::newRow("disabled, wrong password") << "eve"
                                                  << "eve-pass-13"
                                                  << "账号或密码错误";
    }

    void login()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, detail);
        const Answer answer = post("/api/auth/login",
                                   {{"username", username.toStdString()},
                                    {"password", password.toStdString()},
                                    {"native", true}});
        if (detail.isEmpty()) {
            QCOMPARE(answer.status, 200);
            QVERIFY(!answer.text("token").isEmpty());
            // A token in the answer is not enough; it must also be accepted by a protected route.
            QCOMPARE(get("/api/auth/me", answer.text("token")).status, 200);
        } else {
            QCOMPARE(answer.status, 401);
            QCOMPARE(answer.detail(), detail);
        }
    }

    // The development and admin flags are independent columns: dave has the first without the
    // second, and root the reverse.
    void me_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("development");
        QTest::addColumn<bool>("admin");
        QTest::newRow("user") << "alice"
                              << "alice-pass-1" << false << false;
        QTest::newRow("development account") << "dave"
                                             << "dave-pass-1" << true << false;
        QTest::newRow("administrator") << "root"
                                       << "root-pass-1" << false << true;
    }

    void me()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, development);
        QFETCH(bool, admin);
        // If the sign-in fails, the empty token turns this into a request without a header, and
        // the status check below reports a 401.
        const Answer answer = get("/api/auth/me", login(username, password));
        QCOMPARE(answer.status, 200);
        // Comparing the whole text also fails if the answer gains another field or changes their
        // order.
        QCOMPARE(dump(answer.json),
                 dump({{"username", username.toStdString()},
                       {"development", development},
                       {"admin", admin}}));
    }

    void protectedPathsNeedToken_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("authorization");
        // An empty value makes send() leave the Authorization header out.
        const QByteArray none;
        QTest::newRow("me") << QByteArray("GET") << "/api/auth/me" << none;
        QTest::newRow("logout") << QByteArray("POST") << "/api/auth/logout" << none;
        QTest::newRow("password") << QByteArray("POST") << "/api/auth/password" << none;
        QTest::newRow("ws-ticket") << QByteArray("POST") << "/api/auth/ws-ticket" << none;
        QTest::newRow("diagnostics") << QByteArray("GET") << "/api/diagnostics" << none;
        QTest::newRow("diagnostics upload") << QByteArray("POST") << "/api/diagnostics" << none;
        QTest::newRow("entries") << QByteArray("GET") << "/api/diagnostics/entries" << none;
        QTest::newRow("unknown token")
            << QByteArray("GET") << "/api/auth/me" << QByteArray("Bearer bm90LWEtdG9rZW4");
        QTest::newRow("other scheme")
            << QByteArray("GET") << "/api/auth/me" << QByteArray("Basic YWxpY2U6YWxpY2UtcGFzcy0x");
    }

    void protectedPathsNeedToken()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, authorization);
        // The body "{}" has none of the fields that the password and diagnostics uploads read.
        // Getting 401 rather than 400 shows that the token is checked before the body.
        const Answer answer = send(m_server->origin(), method, path, "{}", authorization);
        QCOMPARE(answer.status, 401);
        QCOMPARE(answer.detail(), expiredText);
    }

    // Two sign-ins of one account must give two different tokens, or revoking one could not leave
    // the other alive.
    void logoutRevokesOnlyThatToken()
    {
        const QString first = login("bob", "bob-pass-12");
        const QString second = login("bob", "bob-pass-12");
        QVERIFY(!first.isEmpty() && first != second);

        const Answer out = post("/api/auth/logout", Json::object(), first);
        QCOMPARE(out.status, 200);
        QCOMPARE(dump(out.json), QStringLiteral("{}"));

        const Answer me = get("/api/auth/me", first);
        QCOMPARE(me.status, 401);
        QCOMPARE(me.detail(), expiredText);
        // Logging out needs a live token itself, so repeating it with the revoked one is refused
        // rather than quietly accepted.
        QCOMPARE(post("/api/auth/logout", Json::object(), first).status, 401);
        QCOMPARE(get("/api/auth/me", second).status, 200);
    }

    // The minimum is 8, so both short passwords have 7 characters. The wide one takes 3 bytes per
    // character, 21 bytes in all, and would pass a check that counted bytes.
    void passwordRefusals_data()
    {
        QTest::addColumn<QString>("oldPassword");
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<QString>("detail");
        QTest::newRow("wrong old password") << "alice-pass-x"
                                            << "long-enough-1"
                                            << "原密码不正确";
        QTest::newRow("seven characters") << "alice-pass-1"
                                          << "1234567"
                                          << "新密码至少需要 8 个字符";
        // Counted in characters, not in UTF-8 bytes.
        QTest::newRow("seven wide characters") << "alice-pass-1"
                                               << "棠青大学芷岫密"
                                               << "新密码至少需要 8 个字符";
    }

    void passwordRefusals()
    {
        QFETCH(QString, oldPassword);
        QFETCH(QString, newPassword);
        QFETCH(QString, detail);
        const QString token = login("alice", "alice-pass-1");
        const Answer answer = post("/api/auth/password",
                                   {{"old_password", oldPassword.toStdString()},
                                    {"new_password", newPassword.toStdString()}},
                                   token);
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.detail(), detail);
        // A refused change must have no effect: the token stays valid and the old password still
        // signs in. Later tests depend on this, since they keep signing in as alice with the same
        // password.
        QCOMPARE(get("/api/auth/me", token).status, 200);
        QVERIFY(!login("alice", "alice-pass-1").isEmpty());
    }

    // The change is made with the first token, and that session ends along with the other one. It
    // uses dave because the account keeps the new password for the rest of the run, and the later
    // tests sign in as alice or bob.
    void passwordChangeEndsEverySession()
    {
        const QString first = login("dave", "dave-pass-1");
        const QString second = login("dave", "dave-pass-1");
        // The ticket is taken before the change so that the test can show that it dies with the
        // sign-in it came from.
        const QString ticket = post("/api/auth/ws-ticket", Json::object(), first).text("ticket");
        QVERIFY(!ticket.isEmpty());

        // The new password has exactly 8 characters, the shortest accepted length, one more than
        // the refused row in passwordRefusals_data.
        const Answer answer
            = post("/api/auth/password",
                   {{"old_password", "dave-pass-1"}, {"new_password", "芷岫棠青大学新密"}}, first);
        QCOMPARE(answer.status, 200);
        QCOMPARE(dump(answer.json), QStringLiteral("{}"));

        QCOMPARE(get("/api/auth/me", first).status, 401);
        QCOMPARE(get("/api/auth/me", second).status, 401);
        QCOMPARE(post("/api/test/consume-ticket", {{"ticket", ticket.toStdString()}}).status, 401);
        QVERIFY(login("dave", "dave-pass-1").isEmpty());
        QVERIFY(!login("dave", "芷岫棠青大学新密").isEmpty());
    }

    void ticketWorksOnce()
    {
        const QString token = login("alice", "alice-pass-1");
        const Answer issued = post("/api/auth/ws-ticket", Json::object(), token);
        QCOMPARE(issued.status, 200);
        const QString ticket = issued.text("ticket");
        QVERIFY(!ticket.isEmpty());
        // Asking for a second ticket must give a different value. It must also leave the first one
        // usable, because the first is consumed just below.
        QVERIFY(ticket != post("/api/auth/ws-ticket", Json::object(), token).text("ticket"));

        // The consume-ticket route takes no token: the ticket alone identifies the account, and
        // the answer names it.
        const Answer used = post("/api/test/consume-ticket", {{"ticket", ticket.toStdString()}});
        QCOMPARE(used.status, 200);
        QCOMPARE(used.text("username"), QStringLiteral("alice"));
        const Answer again = post("/api/test/consume-ticket", {{"ticket", ticket.toStdString()}});
        QCOMPARE(again.status, 401);
        QCOMPARE(again.detail(), QStringLiteral("票据无效或已过期"));
        // A sign-in token is not accepted in place of a ticket, even while it is valid.
        QCOMPARE(post("/api/test/consume-ticket", {{"ticket", token.toStdString()}}).status, 401);
    }

    void ticketExpires()
    {
        // A lifetime of 0 ms: every ticket has expired by the time anyone presents it.
        const auto server = startServer(
            {"--user", "alice:alice-pass-1", "--ticket-ttl-ms", "0", "--test-control"});
        QVERIFY(server);
        const Answer token = send(server->origin(), "POST", "/api/auth/login",
                                  R"({"username":"alice","password":"alice-pass-1"})");
        QCOMPARE(token.status, 200);
        // Issuing still succeeds with a lifetime of zero; the refusal comes when the ticket is
        // presented.
        const Answer issued = send(server->origin(), "POST", "/api/auth/ws-ticket", "{}",
                                   bearer(token.text("token")));
        QCOMPARE(issued.status, 200);
        const Answer used = send(server->origin(), "POST", "/api/test/consume-ticket",
                                 body({{"ticket", issued.text("ticket").toStdString()}}));
        QCOMPARE(used.status, 401);
    }

    void malformedBodies_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        const QString login = QStringLiteral("/api/auth/login");
        const QString password = QStringLiteral("/api/auth/password");
        const QString diagnostics = QStringLiteral("/api/diagnostics");
        // The password alone is 1,048,576 bytes, and the JSON around it adds 34 more, so the body
        // is just over 1 MiB. The password row reuses it although it lacks that route's fields:
        // the answer is 413 because size is checked first.
        const QByteArray huge
            = body({{"username", "alice"}, {"password", std::string(1024 * 1024, 'x')}});

        QTest::newRow("cut off") << login << QByteArray(R"({"username":)") << 400
                                 << "请求内容不是有效的 JSON";
        QTest::newRow("empty") << login << QByteArray() << 400 << "请求内容不是有效的 JSON";
        // Written as raw bytes because body() cannot produce it: Json::dump() throws on the byte
        // 0xff.
        QTest::newRow("invalid UTF-8")
            << login << QByteArray("{\"username\":\"\xff\",\"password\":\"p\"}") << 400
            << "请求内容不是有效的 JSON";
        QTest::newRow("array") << login << QByteArray("[]") << 400 << "请求内容必须是 JSON 对象";
        // The outermost value is an array too, like the row above, yet the expected message is
        // about depth. The nesting check therefore comes before the check for an object.
        QTest::newRow("nested too deep")
            << login << QByteArray(QByteArray(100, '[') + QByteArray(100, ']')) << 400
            << "请求内容嵌套过深";
        QTest::newRow("username a number")
            << login << QByteArray(R"({"username":1,"password":"p"})") << 400
            << "字段 username 缺失或类型不正确";
        QTest::newRow("password missing") << login << QByteArray(R"({"username":"alice"})") << 400
                                          << "字段 password 缺失或类型不正确";
        // The field may be left out, but when it is present it has to be a boolean; text is not
        // converted.
        QTest::newRow("native a text")
            << login << QByteArray(R"({"username":"a","password":"p","native":"yes"})") << 400
            << "字段 native 缺失或类型不正确";
        QTest::newRow("login over 1 MiB") << login << huge << 413 << "请求内容过大";
        QTest::newRow("password change over 1 MiB") << password << huge << 413 << "请求内容过大";
        QTest::newRow("new password a list")
            << password << QByteArray(R"({"old_password":"a","new_password":[]})") << 400
            << "字段 new_password 缺失或类型不正确";

        // One entry over the limit of 100. All of them share an id, so the limit applies to the
        // entries as sent, before any merging of duplicates.
        Json many = Json::array();
        for (int i = 0; i < 101; ++i)
            many.push_back(entry("0123456789abcdef"));
        QTest::newRow("101 diagnostics entries")
            << diagnostics << body({{"session", "s"}, {"events", many}}) << 400
            << "每批最多 100 条诊断记录";
        QTest::newRow("events not a list")
            << diagnostics << QByteArray(R"({"session":"s","events":{}})") << 400
            << "字段 events 缺失或类型不正确";
        QTest::newRow("entry not an object")
            << diagnostics << QByteArray(R"({"session":"s","events":[1]})") << 400
            << "诊断记录必须是 JSON 对象";
        QTest::newRow("entry time a text")
            << diagnostics
            << QByteArray(R"({"session":"s","events":[{"id":"a","at":"now","data":{}}]})") << 400
            << "诊断记录需要文本 id、数值 at 和对象 data";
        QTest::newRow("entry data a list")
            << diagnostics
            << QByteArray(R"({"session":"s","events":[{"id":"a","at":1,"data":[]}]})") << 400
            << "诊断记录需要文本 id、数值 at 和对象 data";
    }

    void malformedBodies()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, payload);
        QFETCH(int, status);
        QFETCH(QString, detail);
        // Without a valid token the password and diagnostics rows would stop at 401. Bob has no
        // diagnostics and "s" is not a session of his, yet these rows expect 400: the shape of a
        // batch is checked before the account's setting and the session.
        const QString token = login("bob", "bob-pass-12");
        const Answer answer = send(m_server->origin(), "POST", path, payload, bearer(token));
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.detail(), detail);
    }

    // A path that is not a route gives 404, even when it is the beginning of real ones, as
    // /api/auth is. A known path with the wrong method gives 405.
    void unknownRoutes_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        QTest::newRow("unknown path") << QByteArray("GET") << "/api/nothing" << 404 << "接口不存在";
        QTest::newRow("path prefix") << QByteArray("GET") << "/api/auth" << 404 << "接口不存在";
        QTest::newRow("GET login")
            << QByteArray("GET") << "/api/auth/login" << 405 << "不支持该请求方法";
        QTest::newRow("DELETE me")
            << QByteArray("DELETE") << "/api/auth/me" << 405 << "不支持该请求方法";
    }

    void unknownRoutes()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, detail);
        // No token is sent. DELETE on /api/auth/me answers 405 and not 401, so the method is
        // checked before the token.
        const Answer answer = send(m_server->origin(), method, path);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.detail(), detail);
    }

    // Follows one account through its uploads. Of the four entries sent, e1 and e2 are stored, the
    // repeated e1 is dropped as a duplicate, and e3 is refused for its session, which leaves two.
    void diagnosticsForEnabledAccount()
    {
        const QString token = login("alice", "alice-pass-1");
        const Answer state = get("/api/diagnostics", token);
        QCOMPARE(state.status, 200);
        const std::string session = state.text("session").toStdString();
        // QCOMPARE needs both sides to have the same type, hence the size_t.
        QCOMPARE(session.size(), size_t(32));
        QCOMPARE(dump(state.json), dump({{"enabled", true}, {"session", session}}));
        // Another sign-in of the same account shares the session while the server runs.
        QCOMPARE(get("/api/diagnostics", login("alice", "alice-pass-1")).text("session"),
                 state.text("session"));

        const Json accepted = {{"enabled", true}, {"session", session}, {"accepted", true}};
        Answer upload = post(
            "/api/diagnostics",
            {{"session", session}, {"events", Json::array({entry("e1"), entry("e2")})}}, token);
        QCOMPARE(upload.status, 200);
        QCOMPARE(dump(upload.json), dump(accepted));
        // A retried batch is stored once.
        upload = post("/api/diagnostics",
                      {{"session", session}, {"events", Json::array({entry("e1")})}}, token);
        QCOMPARE(dump(upload.json), dump(accepted));

        // A batch for another session is not an error. The status stays 200, "accepted" is false
        // and the answer names the current session, so the client learns which one to use.
        upload = post("/api/diagnostics",
                      {{"session", "0123456789abcdef0123456789abcdef"},
                       {"events", Json::array({entry("e3")})}},
                      token);
        QCOMPARE(upload.status, 200);
        QCOMPARE(dump(upload.json),
                 dump({{"enabled", true}, {"session", session}, {"accepted", false}}));

        const Answer stored = get("/api/diagnostics/entries", token);
        QCOMPARE(stored.status, 200);
        // Checks the two silent outcomes above: a stored duplicate or a stored e3 would raise the
        // count. The exact number assumes that no earlier test stored entries for alice.
        QCOMPARE(stored.json["entries"].size(), size_t(2));
        QCOMPARE(dump(stored.json["entries"][0]),
                 dump({{"session", session},
                       {"id", "e1"},
                       {"at", 1700000000.25},
                       {"data", {{"event", "client_started"}}}}));
        // Dumping a JSON string keeps its quotes, which is why the expected text contains them.
        QCOMPARE(dump(stored.json["entries"][1]["id"]), QStringLiteral("\"e2\""));
    }

    // Bob sends alice's valid session, so the refusal comes from his own account and not from an
    // unknown session. Both the state and the upload answer 200 with an empty session, and bob's
    // entries list stays empty even though alice's uploads are on the same server.
    void diagnosticsForOtherAccount()
    {
        const QString alice = login("alice", "alice-pass-1");
        const std::string aliceSession
            = get("/api/diagnostics", alice).text("session").toStdString();
        const QString token = login("bob", "bob-pass-12");

        const Answer state = get("/api/diagnostics", token);
        QCOMPARE(state.status, 200);
        QCOMPARE(dump(state.json), dump({{"enabled", false}, {"session", ""}}));

        const Answer upload
            = post("/api/diagnostics",
                   {{"session", aliceSession}, {"events", Json::array({entry("b1")})}}, token);
        QCOMPARE(upload.status, 200);
        QCOMPARE(dump(upload.json),
                 dump({{"enabled", false}, {"session", ""}, {"accepted", false}}));
        QCOMPARE(dump(get("/api/diagnostics/entries", token).json),
                 dump({{"entries", Json::array()}}));
    }

    void dataFolderKeepsAccountsAndSessions()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QStringList data {"--data", dir.path()};
        QString token;
        std::string firstSession;
        {
            const auto server = startServer(
                data + QStringList {"--user", "frank:first-pass-1", "--diagnostics", "frank"});
            QVERIFY(server);
            const Answer answer = send(server->origin(), "POST", "/api/auth/login",
                                       R"({"username":"frank","password":"first-pass-1"})");
            token = answer.text("token");
            QVERIFY(!token.isEmpty());
            firstSession = send(server->origin(), "GET", "/api/diagnostics", {}, bearer(token))
                               .text("session")
                               .toStdString();
        }
        {
            // Seeding the same password again keeps the sign-in; the diagnostics session is new.
            const auto server = startServer(data + QStringList {"--user", "frank:first-pass-1"});
            QVERIFY(server);
            QCOMPARE(send(server->origin(), "GET", "/api/auth/me", {}, bearer(token)).status, 200);
            const Answer state
                = send(server->origin(), "GET", "/api/diagnostics", {}, bearer(token));
            // This run was started without --diagnostics, so the setting must have come from the
            // data folder.
            QCOMPARE(dump(state.json["enabled"]), QStringLiteral("true"));
            QVERIFY(state.text("session").toStdString() != firstSession);
        }
        {
            // Seeding a new password replaces the old one and ends the sign-ins.
            const auto server = startServer(data + QStringList {"--user", "frank:second-pass-1"});
            QVERIFY(server);
            // The token that survived the previous restart is now refused, which ties the end of
            // the sign-in to the changed password and not to restarting.
            QCOMPARE(send(server->origin(), "GET", "/api/auth/me", {}, bearer(token)).status, 401);
            QCOMPARE(send(server->origin(), "POST", "/api/auth/login",
                          R"({"username":"frank","password":"first-pass-1"})")
                         .status,
                     401);
            QCOMPARE(send(server->origin(), "POST", "/api/auth/login",
                          R"({"username":"frank","password":"second-pass-1"})")
                         .status,
                     200);
        }
    }

    void dataFolderIsPrivate_data()
    {
        QTest::addColumn<bool>("madeOpenBefore");
        QTest::newRow("new folder") << false;
        QTest::newRow("folder and database open to others") << true;
    }

    void dataFolderIsPrivate()
    {
        QFETCH(bool, madeOpenBefore);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString database = data + QStringLiteral("/devserver.sqlite3");
        // Prepares a folder and a database that other users can read, which the server must
        // tighten rather than accept as they are. The empty file is enough, since SQLite takes a
        // zero-length file as an empty database. The explicit chmod calls keep the umask from
        // changing the starting point.
        if (madeOpenBefore) {
            QVERIFY(QDir().mkdir(data));
            QFile file(database);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(::chmod(QFile::encodeName(data).constData(), 0755), 0);
            QCOMPARE(::chmod(QFile::encodeName(database).constData(), 0644), 0);
        }
        const auto server = startServer({"--data", data});
        QVERIFY(server);
        QCOMPARE(mode(data), QStringLiteral("700"));
        // The two extra files belong to SQLite's write-ahead log and are checked while the server
        // still runs, because a clean close normally removes them. A file that does not exist
        // gives "missing" and fails the comparison.
        for (const char *suffix : {"", "-wal", "-shm"})
            QCOMPARE(mode(database + QLatin1String(suffix)), QStringLiteral("600"));
    }

    // Runs the program directly because the generated password has to be read from its output. The
    // first two runs must agree on the password, and the third, on a fresh folder, must differ.
    void demoAccountKeepsItsPassword()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Two runs on one data folder, then one on another.
        QStringList passwords;
        QString firstToken;
        for (const char *folder : {"first", "first", "second"}) {
            const QString data = dir.filePath(QLatin1String(folder));
            QProcess process;
            // Port 0 lets the system pick a free port; the address is then read from the first
            // line of output.
            process.start(QStringLiteral(ZHIXIU_DEVSERVER_PATH),
                          {"--port", "0", "--data", data, "--demo-account", "demo"});
            QByteArray output;
            // Output may arrive in pieces, so this collects until two complete lines are there. It
            // gives up when 15 seconds pass without new output or the process ends, and the check
            // below then prints what was read.
            while (output.count('\n') < 2 && process.waitForReadyRead(15000))
                output += process.readAllStandardOutput();
            const QByteArrayList lines = output.split('\n');
            QVERIFY2(lines.size() >= 2 && lines.at(0).startsWith("listening on ")
                         && lines.at(1).startsWith("demo account: demo / "),
                     output.constData());
            // The prefix "listening on " has 13 characters and "demo account: demo / " has 21, so
            // mid() leaves just the address and just the password. A changed wording or account
            // name needs new offsets.
            const QUrl origin(QString::fromUtf8(lines.at(0).mid(13)));
            const QString password = QString::fromUtf8(lines.at(1).mid(21));
            QVERIFY(password.size() >= 16);
            QCOMPARE(mode(data + QStringLiteral("/demo-password")), QStringLiteral("600"));
            const Answer signIn
                = send(origin, "POST", "/api/auth/login",
                       body({{"username", "demo"}, {"password", password.toStdString()}}));
            QCOMPARE(signIn.status, 200);
            // The first run saves its token, and the second run, when one password is recorded,
            // checks that it still works: a restart with the same demo account does not end its
            // sign-ins. The third run uses another folder, so the token is not tried there.
            if (passwords.isEmpty())
                firstToken = signIn.text("token");
            else if (passwords.size() == 1)
                QCOMPARE(send(origin, "GET", "/api/auth/me", {}, bearer(firstToken)).status, 200);
            passwords << password;
            // The process has to be gone before the next pass starts another on the same folder.
            process.terminate();
            QVERIFY(process.waitForFinished(15000));
        }
        QCOMPARE(passwords.at(1), passwords.at(0));
        QVERIFY(passwords.at(2) != passwords.at(0));
    }

    // Each row is meant to fail for one reason. All but "no storage" therefore name --memory, as a
    // storage choice is required and its absence would be refused by itself.
    void badCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown flag") << QStringList {"--memory", "--bogus"};
        QTest::newRow("port not a number") << QStringList {"--memory", "--port", "http"};
        // One above 65535, the highest TCP port.
        QTest::newRow("port too large") << QStringList {"--memory", "--port", "65536"};
        QTest::newRow("no storage") << QStringList {"--port", "0"};
        QTest::newRow("both storages") << QStringList {"--memory", "--data", "/tmp"};
        QTest::newRow("account without password") << QStringList {"--memory", "--user", "alice"};
        QTest::newRow("certificate without key") << QStringList {"--memory", "--tls-cert", "c.pem"};
        QTest::newRow("missing certificate") << QStringList {
            "--memory", "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"};
        QTest::newRow("diagnostics for nobody")
            << QStringList {"--memory", "--diagnostics", "ghost"};
        // The program itself refuses a password in --user. The same form works in startServer()
        // because DevServerProcess keeps passwords out of the real arguments.
        QTest::newRow("password on the command line")
            << QStringList {"--memory", "--user", "alice:alice-pass-1"};
        // A file that is accepted as it stands, so the two rows using it fail because of their
        // --admin value.
        const QString accounts = accountsFile("valid", "alice:alice-pass-1\n", 0600);
        QTest::newRow("administrator with a password")
            << QStringList {"--memory", "--users", accounts, "--admin", "alice:alice-pass-1"};
        QTest::newRow("administrator not in the accounts")
            << QStringList {"--memory", "--users", accounts, "--admin", "ghost"};
        // The same content as the valid file; the permissions 0644 are the sole reason for
        // refusal.
        QTest::newRow("accounts open to others") << QStringList {
            "--memory", "--users", accountsFile("open", "alice:alice-pass-1\n", 0644)};
        QTest::newRow("accounts line without password")
            << QStringList {"--memory", "--users", accountsFile("nameless", "alice\n", 0600)};
        QTest::newRow("missing accounts") << QStringList {"--memory", "--users", "/nonexistent/a"};
        QTest::newRow("demo account in memory")
            << QStringList {"--memory", "--demo-account", "demo"};
    }

    void badCommandLines()
    {
        QFETCH(QStringList, arguments);
        QProcess process;
        process.start(QStringLiteral(ZHIXIU_DEVSERVER_PATH), arguments);
        // A server that accepted the arguments would keep running, so the wait doubles as a check
        // that it refused them.
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
        const QByteArray errors = process.readAllStandardError();
        // One newline, placed at the end, means exactly one line of error text.
        QCOMPARE(errors.count('\n'), 1);
        QVERIFY(errors.endsWith('\n'));
        // The message may not repeat a password that was given to it, whether in an argument or in
        // a file.
        QVERIFY2(!errors.contains("-pass-"), errors.constData());
        // Nothing on standard output means that no "listening on" line was printed.
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }

    void signalsEndCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void signalsEndCleanly()
    {
        QFETCH(int, signal);
        QProcess process;
        // With "-" the accounts are read from standard input.
        process.start(QStringLiteral(ZHIXIU_DEVSERVER_PATH),
                      {"--port", "0", "--memory", "--users", "-"});
        process.write("alice:alice-pass-1\n");
        // Closing the channel gives the server the end of its input, which tells it that the list
        // of accounts is complete.
        process.closeWriteChannel();
        // The signal may be sent only after this line has appeared. Sent earlier, it could reach
        // the process before its handler is in place and end it by default action. The macro runs
        // the event loop while it waits, so the output can arrive.
        QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 15000);
        QVERIFY(process.readLine().startsWith("listening on http://127.0.0.1:"));
        QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
        QVERIFY(process.waitForFinished(15000));
        // A process killed by an unhandled signal is reported as CrashExit, so NormalExit with
        // code 0 shows that the server caught the signal and shut down by itself.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    // Releases the shared server after the last test, also when some tests have failed, instead of
    // leaving it to the destruction of the test object.
    void cleanupTestCase() { m_server.reset(); }
};

// Provides a QCoreApplication, whose event loop the network replies and processes need, without
// requiring a display.
QTEST_GUILESS_MAIN(DevServerAuthTest)
#include "devserver_auth_test.moc"
