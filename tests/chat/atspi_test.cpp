#include "await.h"
#include "chat/chat_page.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "screen_window.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "session/session.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;

// The conversation screen read from outside the process, over the real AT-SPI bus of a private
// session on a virtual X display (see the wrapper in CMakeLists.txt).
class ChatAtspiTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void messageTextIsReadableFromOutside();
};

void ChatAtspiTest::messageTextIsReadableFromOutside()
{
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
             "runs on an X display, where Qt's AT-SPI bridge lives");
    // A desktop session starts the accessibility bus; this private session starts it here.
    // Qt's bridge waits for it to appear and then turns on.
    const QDBusReply<void> started
        = QDBusConnection::sessionBus().interface()->startService(QStringLiteral("org.a11y.Bus"));
    QVERIFY2(started.isValid(), qPrintable(started.error().message()));
    DevServerProcess server({QStringLiteral("--user"), QStringLiteral("alice:alice-pass-1"),
                             QStringLiteral("--companion-delay-ms"), QStringLiteral("20")});
    QVERIFY2(server.start(), qPrintable(server.errors()));
    MemoryPlatform device;
    auto *client = new ChatClient(device.random, server.origin());
    await(client->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
    Session session(device.platform(), client, std::make_shared<ChatTimers>());
    {
        QWidget window;
        ChatPage *page = openScreen(window, session);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(session.store().loaded());

        const QString marker
            = QStringLiteral("外部可读-%1").arg(QRandomGenerator::global()->generate(), 8, 16);
        QString text = QStringLiteral("这条消息从进程外读取 ") + marker;
        runDetached(session.store().send(text, std::nullopt));
        QTRY_VERIFY(!session.store().messages().empty());
        const QString id = QString::fromStdString(session.store().messages().front().at("id"));
        QTRY_VERIFY(page->findChild<QWidget *>(QStringLiteral("text-") + id));
        // The bridge turns on once it has found the accessibility bus.
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);

        // The reader runs beside this event loop, which answers its questions.
        QProcess reader;
        // The system's Python, the one python3-pyatspi installs into.
        reader.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(ATSPI_READ_SCRIPT),
                      QString::number(QCoreApplication::applicationPid()), marker,
                      QStringLiteral("20")});
        QVERIFY(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 40000));
        const QString out = QString::fromUtf8(reader.readAllStandardOutput());
        QVERIFY2(reader.exitCode() == 0,
                 qPrintable(out + QString::fromUtf8(reader.readAllStandardError())));
        QVERIFY2(out.contains(text), qPrintable(out));
    }
}

QTEST_MAIN(ChatAtspiTest)
#include "atspi_test.moc"
