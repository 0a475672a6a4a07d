// The devserver's file endpoints over real HTTP on loopback: upload limits and names, file
// messages, previews and downloads by bearer or one-time ticket, and other accounts kept out.

#include "devserver_process.h"
#include "service_peer.h"

#include <QtTest>

#include <memory>

using zhixiu::testing::Answer;
using zhixiu::testing::DevServerProcess;
using zhixiu::testing::Json;
using zhixiu::testing::ServicePeer;

namespace {

// 20971520 bytes. The limit is inclusive: a file of exactly this size is accepted.
constexpr qsizetype maxFileBytes = 20 * 1024 * 1024;

// The eight-byte PNG signature is enough for the media type to be recognised.
const QByteArray pngBytes = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(64, 'p');

} // namespace

// One server serves all tests and nothing is reset between them, so uploads and messages pile up.
// fileMessage() expects exactly one message in alice's timeline, so no other test here may send
// one as alice.
class DevServerFilesTest : public QObject
{
    Q_OBJECT

private:
    // Declared before m_peer so that the server outlives the peer connected to it.
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ServicePeer> m_peer;
    QString m_alice;
    QString m_bob;

    // Uploads as alice and gives the new file's id, or an empty string for any status other than
    // 201.
    QString uploadedId(const QString &filename, const QByteArray &bytes)
    {
        const Answer answer = m_peer->upload(filename, bytes, m_alice);
        return answer.status == 201 ? answer.text("id") : QString();
    }

    // Asks for a ticket as the owner of the token and returns the path that carries it in its
    // query. That path is then fetched without a token, since the ticket takes its place.
    QString ticketPath(const QString &fileId, const QString &token)
    {
        return m_peer
            ->post(QStringLiteral("/api/chat/files/%1/download-ticket").arg(fileId), Json::object(),
                   token)
            .text("url");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started without --test-control, as no test here uses the /api/test/ routes.
        m_server = std::make_unique<DevServerProcess>(QStringList {
            "--user", "alice:alice-pass-1", "--user", "bob:bob-pass-12", "--no-companion"});
        QVERIFY(m_server->start());
        m_peer = std::make_unique<ServicePeer>(m_server->origin());
        m_alice = m_peer->login("alice", "alice-pass-1");
        m_bob = m_peer->login("bob", "bob-pass-12");
        // An empty token would make later tests fail for reasons that have nothing to do with
        // files, so the run stops here.
        QVERIFY(!m_alice.isEmpty() && !m_bob.isEmpty());
    }

    void uploadSize_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<int>("status");
        QTest::newRow("empty") << qsizetype(0) << 201;
        QTest::newRow("exactly 20 MiB") << maxFileBytes << 201;
        // 20971521 bytes, the smallest size that is refused.
        QTest::newRow("one byte more") << maxFileBytes + 1 << 413;
    }

    void uploadSize()
    {
        QFETCH(qsizetype, size);
        QFETCH(int, status);
        // The content is plain filler, as only its length matters; the non-ASCII name has to come
        // back unchanged as well.
        const Answer answer
            = m_peer->upload(QStringLiteral("大文件.bin"), QByteArray(size, 'x'), m_alice);
        QCOMPARE(answer.status, status);
        if (status == 201) {
            QCOMPARE(answer.json["size"], size);
            QCOMPARE(answer.json["filename"], "大文件.bin");
            QVERIFY(answer.json["mime"].is_string());
            QVERIFY(answer.json["id"].is_string());
        } else {
            QVERIFY(!answer.detail().isEmpty());
        }
    }

    // A null stored name marks a row whose upload must be refused.
    void uploadName_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << QStringLiteral("报告.final.PDF")
                               << QStringLiteral("报告.final.PDF");
        QTest::newRow("slash path")
            << QStringLiteral("../../etc/passwd") << QStringLiteral("passwd");
        // Backslashes separate folders too, whatever system the server runs on, so only the part
        // after the last one is kept.
        QTest::newRow("backslash path")
            << QStringLiteral("C:\\Users\\a\\x.txt") << QStringLiteral("x.txt");
        // The line break characters and U+202E are dropped and the rest is kept. U+202E reverses
        // the display of what follows, so the name would otherwise look as if it ended in .png.
        QTest::newRow("controls and bidi marks")
            << QStringLiteral("a\r\nb\u202Egnp.exe") << QStringLiteral("abgnp.exe");
        // For this row and the next, no usable file name is left once the path is removed.
        QTest::newRow("dot dot") << QStringLiteral("..") << QString();
        QTest::newRow("only a folder") << QStringLiteral("dir/") << QString();
    }

    // Follows an accepted name from the upload answer into the header of the download, where it is
    // used again.
    void uploadName()
    {
        QFETCH(QString, sent);
        QFETCH(QString, stored);
        const Answer answer = m_peer->upload(sent, "bytes", m_alice);
        if (stored.isNull()) {
            QCOMPARE(answer.status, 400);
            return;
        }
        QCOMPARE(answer.status, 201);
        QCOMPARE(answer.text("filename"), stored);
        const Answer download = m_peer->get(
            QStringLiteral("/api/chat/files/%1/download").arg(answer.text("id")), m_alice);
        QCOMPARE(download.body, QByteArray("bytes"));
        const QByteArray disposition = download.header("Content-Disposition");
        QVERIFY2(disposition.startsWith("attachment;"), disposition.constData());
        // The header carries the name percent-encoded, which lets non-ASCII names such as the
        // first row's travel in an ASCII header.
        QVERIFY(disposition.contains(QUrl::toPercentEncoding(stored)));
        // A line break in the name would end the header early and start another.
        QVERIFY(!disposition.contains('\r') && !disposition.contains('\n'));
    }

    // Sending a file takes two steps: the upload yields an id, then a message refers to it by
    // file_id. The message repeats the file's name, type and size.
    void fileMessage()
    {
        const Answer uploaded = m_peer->upload(QStringLiteral("照片.png"), pngBytes, m_alice);
        QCOMPARE(uploaded.json["mime"], "image/png");
        const Json body {{"client_message_id", "f11e000000000001"},
                         {"channel", "official"},
                         {"text", ""},
                         {"reply_to_message_id", nullptr},
                         {"file_id", uploaded.json["id"]}};
        const Answer sent = m_peer->post(QStringLiteral("/api/chat/files/send"), body, m_alice);
        QCOMPARE(sent.status, 201);
        QCOMPARE(sent.json["kind"], "file");
        QCOMPARE(sent.json["text"], "");
        QCOMPARE(sent.json["file_id"], uploaded.json["id"]);
        QCOMPARE(sent.json["filename"], "照片.png");
        QCOMPARE(sent.json["mime"], "image/png");
        // 72 bytes: the 8 of the signature and 64 of filler.
        QCOMPARE(sent.json["size"], pngBytes.size());
        // File messages follow the same retry rule as text: the same client message id gives back
        // the same message, and the count below stays at one.
        QCOMPARE(m_peer->post(QStringLiteral("/api/chat/files/send"), body, m_alice).json["id"],
                 sent.json["id"]);
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/messages"), m_alice).json["messages"].size(),
                 1u);
    }

    // Preview shows a file in place and is limited by type, while download hands over the HTML
    // file that preview refuses.
    void previewAndDownloadWithBearer()
    {
        const QString image = uploadedId(QStringLiteral("a.png"), pngBytes);
        const QString text = uploadedId(QStringLiteral("a.html"), "<script>alert(1)</script>");
        const Answer preview
            = m_peer->get(QStringLiteral("/api/chat/files/%1/preview").arg(image), m_alice);
        QCOMPARE(preview.status, 200);
        QCOMPARE(preview.body, pngBytes);
        QCOMPARE(preview.header("Content-Type"), "image/png");
        // Tells browsers to keep to the declared type instead of guessing one from the content.
        QCOMPARE(preview.header("X-Content-Type-Options"), "nosniff");
        QCOMPARE(
            m_peer->get(QStringLiteral("/api/chat/files/%1/preview").arg(text), m_alice).status,
            415);
        const Answer download
            = m_peer->get(QStringLiteral("/api/chat/files/%1/download").arg(text), m_alice);
        QCOMPARE(download.status, 200);
        // The HTML goes out as plain bytes, not as text/html, so a browser saves it instead of
        // running its script.
        QCOMPARE(download.header("Content-Type"), "application/octet-stream");
        // Without a token or a ticket even an existing file is refused.
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/files/%1/download").arg(image)).status, 401);
    }

    void downloadTicketWorksOnce()
    {
        const QString file = uploadedId(QStringLiteral("notes.txt"), "ticketed");
        const QString path = ticketPath(file, m_alice);
        QVERIFY2(path.startsWith(QStringLiteral("/api/chat/files/%1/download?ticket=").arg(file)),
                 qPrintable(path));
        // No token is passed, so the ticket alone opens the file.
        const Answer first = m_peer->get(path);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.body, QByteArray("ticketed"));
        // The first download used the ticket up.
        QCOMPARE(m_peer->get(path).status, 401);

        // A ticket opens only the file it was issued for.
        const QString other = uploadedId(QStringLiteral("other.txt"), "other");
        // Takes everything after the first equals sign, which is the ticket itself. It has to be a
        // fresh one: with the spent ticket the 401 below would prove nothing about the file.
        const QString ticket = ticketPath(file, m_alice).section(QLatin1Char('='), 1);
        QCOMPARE(
            m_peer->get(QStringLiteral("/api/chat/files/%1/download?ticket=%2").arg(other, ticket))
                .status,
            401);
    }

    // Tries each way to reach a file by its id as bob: download, preview, ticket and sending it
    // on. All answer 404 and not 403, so the status does not tell him that the id exists.
    void otherAccountIsRefused()
    {
        const QString file = uploadedId(QStringLiteral("私密.txt"), "alice only");
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/files/%1/download").arg(file), m_bob).status,
                 404);
        QCOMPARE(m_peer->get(QStringLiteral("/api/chat/files/%1/preview").arg(file), m_bob).status,
                 404);
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/chat/files/%1/download-ticket").arg(file),
                            Json::object(), m_bob)
                     .status,
                 404);
        const Answer sent = m_peer->post(QStringLiteral("/api/chat/files/send"),
                                         {{"client_message_id", "b0b0000000000001"},
                                          {"channel", "official"},
                                          {"text", "偷看"},
                                          {"reply_to_message_id", nullptr},
                                          {"file_id", file.toStdString()}},
                                         m_bob);
        QCOMPARE(sent.status, 404);
        // The refused send must not leave a message behind in bob's own timeline.
        QVERIFY(m_peer->get(QStringLiteral("/api/chat/messages"), m_bob).json["messages"].empty());
    }
};

// No GUI application is created, so the test runs without a display.
QTEST_GUILESS_MAIN(DevServerFilesTest)
#include "devserver_files_test.moc"
