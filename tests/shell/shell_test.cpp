/*
 * Tests the desktop shell from outside and from within. The refusal test runs the built program as
 * a child process in a staged folder and reads its exit code and stderr, while the others create a
 * ShellWindow in the test process. There the test plays the app: it takes the App side of the
 * window's messenger and either calls the device channel or answers on it. Replies and state
 * changes may need the event loop, so many checks poll with the QTRY macros.
 */
#include "app_loader.h"
#include "shell_window.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace zhixiu::channel;

class ShellTest : public QObject
{
    Q_OBJECT

private:
    // A copy of the program in a folder of its own, with `library` (if any) as data/app.so.
    static QString stageProgram(const QTemporaryDir &dir, const QString &library)
    {
        // QFile::copy creates no folders, so data has to exist before the libraries are copied
        // into it.
        QDir(dir.path()).mkpath(QStringLiteral("data"));
        const QString program = dir.filePath(QStringLiteral("zhixiu"));
        QFile::copy(QStringLiteral(ZHIXIU_BIN_DIR "/zhixiu"), program);
        QFile::copy(QStringLiteral(ZHIXIU_CHANNEL_LIB),
                    dir.filePath(QStringLiteral("data/")
                                 + QFileInfo(QStringLiteral(ZHIXIU_CHANNEL_LIB)).fileName()));
        // The "no library" row passes a null QString, which also counts as empty, so data is left
        // without app.so.
        if (!library.isEmpty())
            QFile::copy(library, dir.filePath(QStringLiteral("data/app.so")));
        return program;
    }

    // Calls the window as the app would and waits for the reply. An error or a timeout gives the
    // text "failed", so it can't be mistaken for a success without a value, which gives an invalid
    // QVariant.
    static QVariant callFromApp(ShellWindow &window, const QString &method)
    {
        auto *app = window.messenger()->channel(Messenger::Side::App,
                                                QString::fromLatin1(deviceChannelName));
        std::optional<MethodResult> result;
        app->invokeMethod(method, {}, [&](const MethodResult &r) { result = r; });
        // On failure QTRY_VERIFY does a plain return, which wouldn't compile in a function
        // returning QVariant. The return only leaves the lambda, so result is tested again below.
        [&] {
            QTRY_VERIFY(result.has_value());
        }();
        return result && result->isSuccess() ? result->value : QVariant(QStringLiteral("failed"));
    }

private Q_SLOTS:
    void refusesMissingLibraryOrEntry_data()
    {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no library") << QString() << QStringLiteral("找不到应用库");
        QTest::newRow("no entry point")
            << QStringLiteral(ZHIXIU_NO_ENTRY_LIB) << QStringLiteral("缺少入口");
    }

    void refusesMissingLibraryOrEntry()
    {
        QFETCH(QString, library);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString program = stageProgram(dir, library);
        QProcess process;
        process.start(program, {});
        QVERIFY(process.waitForFinished(20000));
        // The exit code means something only after a normal exit, so this comes first.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError()).trimmed();
        QVERIFY2(err.contains(reason), qPrintable(err));
        // trimmed() has already removed the final newline, so one found here means a second line
        // of output.
        QVERIFY2(!err.contains(QLatin1Char('\n')), "one line");
    }

    void loadsTheRealAppIntoTheWindow()
    {
        ShellWindow window;
        ZhixiuHost host;
        host.contentSlot = window.contentSlot();
        host.messenger = window.messenger();
        // Declared last and so destroyed first, while the host and the window's content slot still
        // exist.
        AppLoader loader;
        QVERIFY2(loader.start(AppLoader::libraryPath(QStringLiteral(ZHIXIU_BIN_DIR)), host),
                 qPrintable(loader.error()));
        window.show();
        QCOMPARE(window.windowTitle(), QStringLiteral("芷岫"));
        QCOMPARE(window.size(), QSize(1280, 720));
        QTRY_VERIFY(window.contentSlot()->findChild<QWidget *>(QStringLiteral("app-root")));
    }

    void iconFollowsTheFirstFrame()
    {
        ShellWindow window;
        window.show();
        // The window maps without it: drawing the icon from its vector image takes milliseconds.
        QVERIFY(window.windowIcon().isNull());
        // The null check above has to come before this wait, which runs the event loop and may let
        // the icon be set.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(!window.windowIcon().isNull());
        QCOMPARE(window.windowIcon().pixmap(QSize(32, 32)).size(), QSize(32, 32));
    }

    void answersDeviceCalls()
    {
        ShellWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // The macro evaluates the call again at each poll, so every try sends a new request.
        QTRY_COMPARE(callFromApp(window, QStringLiteral("isWindowActive")), QVariant(true));
        window.showMinimized();
        QTRY_COMPARE(callFromApp(window, QStringLiteral("isWindowActive")), QVariant(false));
        // An invalid QVariant means success without a value; a failed call would compare as
        // "failed".
        QCOMPARE(callFromApp(window, QStringLiteral("activateWindow")), QVariant());
        QTRY_VERIFY(!window.isMinimized());
        window.hide();
        QCOMPARE(callFromApp(window, QStringLiteral("isWindowActive")), QVariant(false));
    }

    void closeAsksTheAppOnce_data()
    {
        QTest::addColumn<int>("answer"); // -1: no handler, -2: error, else a text below
        QTest::addColumn<ShellWindow::State>("after");
        QTest::newRow("no handler closes") << -1 << ShellWindow::State::Destroyed;
        QTest::newRow("exit") << 0 << ShellWindow::State::Destroyed;
        QTest::newRow("cancel") << 2 << ShellWindow::State::Shown;
        // Offscreen there is no tray: the window is minimised rather than lost.
        QTest::newRow("background without tray") << 1 << ShellWindow::State::Shown;
        QTest::newRow("error cancels") << -2 << ShellWindow::State::Shown;
    }

    void closeAsksTheAppOnce()
    {
        QFETCH(int, answer);
        QFETCH(ShellWindow::State, after);
        ShellWindow window;
        QSignalSpy exited(&window, &ShellWindow::exited);
        window.show();
        int asked = 0;
        QVariant argument;
        if (answer != -1) {
            auto *app = window.messenger()->channel(Messenger::Side::App,
                                                    QString::fromLatin1(deviceChannelName));
            // The "no handler" row skips this, so nobody on the app side replies.
            app->setMethodCallHandler(
                [&](const QString &method, const QVariant &arg, ReplyCallback reply) {
                    QCOMPARE(method, QStringLiteral("prepareClose"));
                    ++asked;
                    argument = arg;
                    static const char *texts[] = {"exit", "background", "cancel"};
                    if (answer == -2)
                        reply(MethodResult::error(QStringLiteral("E"), QStringLiteral("x")));
                    else
                        reply(MethodResult::success(QString::fromLatin1(texts[answer])));
                });
        }
        window.close();
        // Holds in every row, even without a handler: close() itself must not settle the outcome.
        QCOMPARE(window.state(), ShellWindow::State::Deciding);
        window.close(); // a second close while the first is out is ignored
        QTRY_VERIFY(window.state() != ShellWindow::State::Deciding);
        QCOMPARE(window.state(), after);
        QCOMPARE(exited.size(), after == ShellWindow::State::Destroyed ? 1 : 0);
        QCOMPARE(window.isVisible(), after != ShellWindow::State::Destroyed);
        // A minimised window still counts as visible, so the background row passes both this and
        // the line above.
        QCOMPARE(window.isMinimized(), answer == 1);
        QVERIFY(!window.trayIcon());
        if (answer != -1) {
            QCOMPARE(asked, 1);
            QCOMPARE(argument, QVariant(false));
        }
        // Once the app has said "exit", nothing asks it again.
        if (after == ShellWindow::State::Destroyed) {
            window.close();
            // Gives the event loop time to deliver a late change before the state is compared.
            QTest::qWait(20);
            QCOMPARE(window.state(), ShellWindow::State::Destroyed);
        }
    }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
