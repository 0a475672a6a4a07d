// The devserver's HTTP front, over raw sockets on loopback: which host names it answers to and
// which requests it refuses by their head alone, before their body has been sent, and which
// media types each route reads.

#include "devserver_process.h"
#include "service_peer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>

using zhixiu::testing::Answer;
using zhixiu::testing::DevServerProcess;
using zhixiu::testing::Json;
using zhixiu::testing::ServicePeer;

// Starts a devserver process in initTestCase and judges it from outside, mostly with hand-written
// request bytes that an ordinary HTTP client would refuse to produce. The server, the peer and
// alice's bearer token are shared by the table-driven tests, whose _data slots supply whole header
// lines or media types and the expected answer. The deadline test starts a second server, because
// it needs a far shorter head timeout. The hashing test uses QNetworkAccessManager instead of raw
// bytes, since it needs many requests in flight together.
class DevServerHttpTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServerProcess> m_server;
    // Built from the server's origin, and declared after m_server so that it is destroyed first.
    std::unique_ptr<ServicePeer> m_peer;
    QString m_alice;

    // Needs a started server. QtTest runs initTestCase before the _data slots, so those may call
    // it too.
    QByteArray port() const { return QByteArray::number(m_server->origin().port()); }

    // The head of a POST of alice's with these further header fields.
    QByteArray postHead(const QByteArray &target, const QByteArray &fields) const
    {
        // The last CRLF is the blank line that ends the head, so fields must be empty or bring a
        // CRLF after each header line. The Host is one the server accepts, which leaves the fields
        // under test as the reason for a refusal.
        return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer "
            + m_alice.toUtf8() + "\r\n" + fields + "\r\n";
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<DevServerProcess>(
            QStringList {"--user", "alice:alice-pass-1", "--no-companion"});
        // A failure here returns from initTestCase, and QtTest then runs none of the tests, so
        // they may use m_server, m_peer and m_alice unchecked.
        QVERIFY(m_server->start());
        m_peer = std::make_unique<ServicePeer>(m_server->origin());
        m_alice = m_peer->login("alice", "alice-pass-1");
        QVERIFY(!m_alice.isEmpty());
    }

    void onlyLoopbackHostNames_data()
    {
        // Holds complete header lines instead of a bare host name, so that a row can send no Host
        // at all or two of them.
        QTest::addColumn<QByteArray>("hostFields");
        QTest::addColumn<bool>("answered");
        const QByteArray port = this->port();
        QTest::newRow("127.0.0.1 with port") << "Host: 127.0.0.1:" + port + "\r\n" << true;
        // A bare literal would be stored as a QString and not fit the QByteArray column; the rows
        // with a port get their QByteArray from the concatenation.
        QTest::newRow("127.0.0.1") << QByteArray("Host: 127.0.0.1\r\n") << true;
        QTest::newRow("localhost with port") << "Host: localhost:" + port + "\r\n" << true;
        QTest::newRow("localhost in capitals") << QByteArray("Host: LocalHost\r\n") << true;
        QTest::newRow("[::1] with port") << "Host: [::1]:" + port + "\r\n" << true;
        QTest::newRow("[::1]") << QByteArray("Host: [::1]\r\n") << true;
        QTest::newRow("rebound name") << QByteArray("Host: evil.example\r\n") << false;
        QTest::newRow("rebound name with port") << "Host: evil.example:" + port + "\r\n" << false;
        // This row and the next begin with an accepted name, so a comparison by prefix would let
        // them through.
        QTest::newRow("loopback prefix") << "Host: 127.0.0.1.evil.example:" + port + "\r\n"
                                         << false;
        QTest::newRow("localhost prefix")
            << QByteArray("Host: localhost.evil.example\r\n") << false;
        // Also a loopback address, yet refused: the rule is a short list of names, not the whole
        // 127.x.x.x range.
        QTest::newRow("other loopback address") << QByteArray("Host: 127.0.0.2\r\n") << false;
        // A port, when given, must be the server's own: with the server on 40000 this row sends
        // 40001.
        QTest::newRow("other port") << "Host: 127.0.0.1:" + QByteArray::number(port.toInt() + 1)
                + "\r\n" << false;
        QTest::newRow("empty port") << QByteArray("Host: localhost:\r\n") << false;
        QTest::newRow("no host") << QByteArray() << false;
        // The first Host alone would be accepted, so a server that reads just the first one fails
        // this row.
        QTest::newRow("two hosts")
            << QByteArray("Host: localhost\r\nHost: evil.example\r\n") << false;
    }

    void onlyLoopbackHostNames()
    {
        QFETCH(QByteArray, hostFields);
        QFETCH(bool, answered);
        const Answer plain
            = m_peer->raw("GET /api/auth/options HTTP/1.1\r\n" + hostFields + "\r\n");
        // A fresh ticket, so that nothing but the host name can keep the upgrade out.
        const QString ticket = m_peer->ticket(m_alice);
        // The upgrade is tried with the same Host lines as the plain request, so that neither way
        // in can skip the check. On success the connection stays open as a socket; raw() still
        // returns, as it does not wait for a close.
        const Answer upgrade = m_peer->raw(
            "GET /api/chat/ws?after_seq=0&ticket=" + ticket.toUtf8() + " HTTP/1.1\r\n" + hostFields
            + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        if (answered) {
            QCOMPARE(plain.status, 200);
            QCOMPARE(plain.json, Json({{"registration_enabled", false}}));
            QCOMPARE(upgrade.status, 101);
        } else {
            for (const Answer &answer : {plain, upgrade}) {
                QCOMPARE(answer.status, 421);
                QCOMPARE(answer.detail(), QStringLiteral("只接受发往本机地址的请求"));
            }
        }
    }

    void refusedByHead_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        const QByteArray login = "/api/auth/login";
        const QByteArray upload = "/api/chat/files?filename=big.bin";
        const QString tooLarge = QStringLiteral("请求内容过大");
        const QString fileTooLarge = QStringLiteral("文件不能超过 20 MB");
        const QString badLength = QStringLiteral("请求头 Content-Length 无效");
        QTest::newRow("1 GiB of JSON")
            << login << QByteArray("Content-Length: 1073741824\r\n") << 413 << tooLarge;
        // 1024 * 1024 + 1 = 1048577, the smallest length above 1 MiB.
        QTest::newRow("1 MiB and a byte of JSON")
            << login << QByteArray("Content-Length: 1048577\r\n") << 413 << tooLarge;
        QTest::newRow("1 GiB upload")
            << upload << QByteArray("Content-Length: 1073741824\r\n") << 413 << fileTooLarge;
        // 20 * 1024 * 1024 + 1 = 20971521. The upload route has a limit and a message of its own,
        // so both differ from the login rows.
        QTest::newRow("20 MiB and a byte of upload")
            << upload << QByteArray("Content-Length: 20971521\r\n") << 413 << fileTooLarge;
        // A chunked body announces no size in the head, so there is nothing to hold against the
        // limit.
        QTest::newRow("chunked") << login << QByteArray("Transfer-Encoding: chunked\r\n") << 411
                                 << QStringLiteral("请求须注明内容长度");
        // Starts with digits on purpose: a parser that stops at the first letter would take it for
        // 12.
        QTest::newRow("length not a number")
            << login << QByteArray("Content-Length: 12abc\r\n") << 400 << badLength;
        QTest::newRow("negative length")
            << login << QByteArray("Content-Length: -1\r\n") << 400 << badLength;
        // Two different lengths leave it open where the body ends, so neither may be picked.
        QTest::newRow("two lengths")
            << login << QByteArray("Content-Length: 2\r\nContent-Length: 3\r\n") << 400
            << badLength;
        // The padding value alone is 65536 bytes; the request line and the other fields push the
        // head past 64 KiB. The row has no Content-Length, so the size of the head has to be what
        // decides.
        QTest::newRow("head over 64 KiB")
            << login << "X-Padding: " + QByteArray(64 * 1024, 'p') + "\r\n"
            << 431 << QStringLiteral("请求头过大");
    }

    void refusedByHead()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, fields);
        QFETCH(int, status);
        QFETCH(QString, detail);
        // Only the head is sent: an answer can only come from looking at the head alone.
        const Answer answer = m_peer->raw(postHead(target, fields));
        // A connection closed without an answer leaves status at 0, which no row expects.
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.detail(), detail);
    }

    void mediaTypes_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        const QByteArray login = "/api/auth/login";
        // The real password of alice, so a 200 shows that the body was read as JSON, and a 415
        // cannot be blamed on the credentials.
        const QByteArray credentials = R"({"username":"alice","password":"alice-pass-1"})";
        const QString notJson = QStringLiteral("请求内容类型须为 application/json");
        const QByteArray upload = "/api/chat/files?filename=a.bin";
        const QString notBytes = QStringLiteral("请求内容类型须为 application/octet-stream");
        QTest::newRow("JSON") << login << QByteArray("application/json") << credentials << 200
                              << QString();
        // Parameters after the semicolon do not count, and by the next row neither does the case
        // of the letters.
        QTest::newRow("JSON with a charset")
            << login << QByteArray("application/json; charset=utf-8") << credentials << 200
            << QString();
        QTest::newRow("JSON in capitals") << login << QByteArray("Application/JSON;charset=UTF-8")
                                          << credentials << 200 << QString();
        QTest::newRow("no type") << login << QByteArray() << credentials << 415 << notJson;
        // Plain text, urlencoded and multipart are the types an HTML form can send. The body would
        // parse as JSON in these rows too; the declared type alone decides.
        QTest::newRow("plain text")
            << login << QByteArray("text/plain") << credentials << 415 << notJson;
        QTest::newRow("form") << login << QByteArray("application/x-www-form-urlencoded")
                              << credentials << 415 << notJson;
        QTest::newRow("multipart") << login << QByteArray("multipart/form-data; boundary=b")
                                   << credentials << 415 << notJson;
        // Begins with the accepted type, so the comparison must cover the whole name.
        QTest::newRow("JSON prefix")
            << login << QByteArray("application/jsonp") << credentials << 415 << notJson;
        QTest::newRow("upload of bytes") << upload << QByteArray("application/octet-stream")
                                         << QByteArray("bytes") << 201 << QString();
        QTest::newRow("upload without type")
            << upload << QByteArray() << QByteArray("bytes") << 415 << notBytes;
        QTest::newRow("upload as text")
            << upload << QByteArray("text/plain") << QByteArray("bytes") << 415 << notBytes;
        // The type the login route demands is refused here: each route has its own.
        QTest::newRow("upload as JSON")
            << upload << QByteArray("application/json") << QByteArray("{}") << 415 << notBytes;
    }

    void mediaTypes()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, detail);
        // An empty type leaves the field out altogether instead of sending it with an empty value.
        const QByteArray typeField
            = contentType.isEmpty() ? QByteArray() : "Content-Type: " + contentType + "\r\n";
        // Unlike the head-only test this sends the body too, with its true length (5 for "bytes"),
        // so that the length gives no ground for refusal.
        const Answer answer = m_peer->raw(
            postHead(target,
                     typeField + "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
            + body);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.detail(), detail);
    }

    // A peer that sends part of a head and then nothing gets a 408 and loses the connection.
    void halfAHeadMeetsItsDeadline()
    {
        // The 200 ms deadline applies to this process alone, so it cannot cut off requests of the
        // other tests.
        DevServerProcess server({"--no-companion", "--head-timeout-ms", "200"});
        QVERIFY2(server.start(), qPrintable(server.errors()));
        QTcpSocket socket;
        socket.connectToHost(server.origin().host(), quint16(server.origin().port()));
        QVERIFY(socket.waitForConnected(5000));
        // The blank line that would end the head is missing, so the server goes on waiting until
        // its deadline.
        socket.write("GET /api/auth/options HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        QByteArray answer;
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [&] { answer += socket.readAll(); });
        // Spins the event loop, which lets the lambda above collect the answer, and demands that
        // the server really drops the connection; the client never closes it.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 10000);
        // Picks up bytes that may still be buffered when the disconnect is noticed.
        answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 408 "), answer.constData());
        QVERIFY(answer.contains("请求头读取超时"));
    }

    // Thirty wrong passwords keep the hashing threads busy; other requests go on being answered
    // meanwhile. An event loop that hashes itself answers a ping only between two rounds of the
    // client's six login connections, about one per six logins; a free one, several per login.
    void passwordHashingLeavesTheEventLoopFree()
    {
        constexpr int logins = 30;
        QNetworkAccessManager loginNetwork;
        // A manager of its own: QNetworkAccessManager opens at most six connections per host, so
        // pings sent through loginNetwork would queue behind the logins and measure nothing.
        QNetworkAccessManager pingNetwork;
        int loginsLeft = logins;
        int pingsMeanwhile = 0;
        for (int i = 0; i < logins; ++i) {
            QNetworkRequest request(m_server->origin().resolved(QUrl("/api/auth/login")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            QNetworkReply *reply = loginNetwork.post(
                request, QByteArray(R"({"username":"alice","password":"wrong-password"})"));
            // A failed QCOMPARE returns from this lambda before the decrement, so loginsLeft stays
            // above 0 and the wait at the end fails as well.
            QObject::connect(reply, &QNetworkReply::finished, reply, [&loginsLeft, reply] {
                QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
                --loginsLeft;
                reply->deleteLater();
            });
        }
        // A std::function, because the lambda has to call itself: each finished ping sends the
        // next, so one is under way at a time. It is captured by reference and must outlive the
        // replies handled during the wait.
        std::function<void()> ping = [&] {
            QNetworkReply *reply = pingNetwork.get(
                QNetworkRequest(m_server->origin().resolved(QUrl("/api/auth/options"))));
            QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
                reply->deleteLater();
                // Ends the chain; a ping that finishes after the last login is not counted.
                if (loginsLeft == 0)
                    return;
                if (reply->error() == QNetworkReply::NoError)
                    ++pingsMeanwhile;
                ping();
            });
        };
        ping();
        QTRY_COMPARE_WITH_TIMEOUT(loginsLeft, 0, 60000);
        // At least 16 pings must get through. A blocked loop would manage about 30 / 6 = 5, so the
        // threshold lies well above that.
        QVERIFY2(pingsMeanwhile > logins / 2, qPrintable(QString::number(pingsMeanwhile)));
    }
};

// No widgets here: a QCoreApplication gives the event loop that the sockets need, without a
// display.
QTEST_GUILESS_MAIN(DevServerHttpTest)
#include "devserver_http_test.moc"
