#include "../campus/fake_web_engine.h"
#include "campus/tqu_session.h"
#include "channel/device_channel.h"
#include "devserver_process.h"
#include "main/login_page.h"
#include "main/main.h"
#include "main/zhixiu_app.h"
#include "memory_platform.h"
#include "platform/encrypted_secure_store.h"
#include "platform/settings_preferences.h"
#include "service/detached_task.h"
#include "service/exit_holds.h"
#include "settings/settings_page.h"
#include "ui/dialog_file_picker.h"
#include "ui/navigator.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace zhixiu;
using namespace Qt::StringLiterals;
using channel::Messenger;
using channel::MethodResult;

namespace {

const QString demoUser = u"demo"_s;
const QString demoPassword = u"exit-test-password"_s;

// The device as the program has it: the real preferences and the real sealed store.
platform::Platform realDevice()
{
    testing::MemoryPlatform doubles;
    platform::Platform device = doubles.platform();
    device.secureStore = platform::EncryptedSecureStore::createDefault();
    device.preferences = std::make_shared<platform::SettingsPreferences>();
    return device;
}

// The shell's side, as far as the app sees it: a window with a content slot and the channel.
struct Program
{
    QWidget window;
    Messenger messenger;
    QPointer<ZhixiuApp> app;

    explicit Program(platform::Platform device = realDevice())
    {
        auto *slot = new QWidget(&window);
        new QVBoxLayout(slot);
        (new QVBoxLayout(&window))->addWidget(slot);
        window.resize(900, 700);
        ZhixiuHost host;
        host.contentSlot = slot;
        host.messenger = &messenger;
        QCoro::connect(zhixiu::main(host, std::move(device)), &window,
                       [this](ZhixiuApp *root) { app = root; });
        window.show();
    }

    // Signs in through the form; the gate, or null when it did not work out.
    LoginGate *signIn()
    {
        if (!QTest::qWaitFor([this] { return app && app->loginGate(); }))
            return nullptr;
        LoginGate *gate = app->loginGate();
        if (!QTest::qWaitFor([gate] { return !gate->restoring(); }))
            return nullptr;
        QTest::keyClicks(window.findChild<QLineEdit *>(u"login-username"_s), demoUser);
        QTest::keyClicks(window.findChild<QLineEdit *>(u"login-password"_s), demoPassword);
        QTest::mouseClick(window.findChild<QPushButton *>(u"login-submit"_s), Qt::LeftButton);
        if (!QTest::qWaitFor([gate] { return gate->signedIn() && gate->store()->connected(); },
                             20000))
            return nullptr;
        return gate;
    }

    void prepareClose(bool fromTray, std::optional<MethodResult> &reply)
    {
        messenger.channel(Messenger::Side::Shell, QString::fromLatin1(channel::deviceChannelName))
            ->invokeMethod(u"prepareClose"_s, fromTray,
                           [&reply](const MethodResult &r) { reply = r; });
    }
};

} // namespace

// The whole way out of a signed-in session: the close dialog, the orderly shut-down and what
// the next start of the program finds on the device.
class OrderlyExitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Where the preferences go, as the program names them.
        QCoreApplication::setOrganizationName(u"zhixiu"_s);
        QCoreApplication::setApplicationName(u"zhixiu"_s);
    }

    void exitDuringAnOutageKeepsThePendingMessageAndTheCache()
    {
        testing::DevServerProcess server({u"--user"_s, demoUser + u':' + demoPassword});
        QVERIFY(server.start());
        qputenv("ZHIXIU_SERVICE_ORIGIN", server.origin().toString().toUtf8());

        Program program;
        QWidget &window = program.window;
        Messenger &messenger = program.messenger;
        QPointer<ZhixiuApp> &app = program.app;
        LoginGate *gate = program.signIn();
        QVERIFY(gate);

        // A conversation with a last message, then an outage with a message still to send.
        runDetached(gate->store()->send(u"你好"_s, std::nullopt));
        QTRY_VERIFY_WITH_TIMEOUT(gate->store()->messages().size() >= 2, 20000);
        const std::string lastMessage = gate->store()->messages().back().at("id");
        server.stop();
        runDetached(gate->store()->send(u"断网时写的"_s, std::nullopt));
        QCOMPARE(gate->store()->pending().size(), std::size_t(1));

        // The window's close button: the dialog asks; "退出" just this once.
        auto *shell = messenger.channel(Messenger::Side::Shell,
                                        QString::fromLatin1(channel::deviceChannelName));
        std::optional<MethodResult> reply;
        int holdsAtReply = -1;
        shell->invokeMethod(u"prepareClose"_s, false, [&](const MethodResult &r) {
            reply = r;
            holdsAtReply = exitHoldCount();
        });
        QTRY_VERIFY(window.findChild<QDialog *>(u"close-dialog"_s));
        auto *dialog = window.findChild<QDialog *>(u"close-dialog"_s);
        dialog->findChild<QCheckBox *>(u"close-dialog-remember"_s)->setChecked(false);
        QTest::mouseClick(dialog->findChild<QAbstractButton *>(u"close-dialog-exit"_s),
                          Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(reply, 10000);
        QVERIFY(reply->isSuccess());
        QCOMPARE(reply->value.toString(), u"exit"_s);
        // Every screen is gone and the last cache write finished before the answer.
        QVERIFY(!app);
        QCOMPARE(holdsAtReply, 0);
        QVERIFY(!platform::SettingsPreferences().contains(u"zhixiu.windows.closeBehavior"_s));

        // The next start, still offline, finds both on the device.
        ui::Navigator next;
        auto *again = new LoginGate(realDevice(), next);
        next.show();
        QTRY_VERIFY_WITH_TIMEOUT(again->signedIn(), 20000);
        QTRY_COMPARE(again->store()->pending().size(), std::size_t(1));
        QCOMPARE(again->store()->pending().front().at("text").get<std::string>(),
                 std::string("断网时写的"));
        QTRY_VERIFY(!again->store()->messages().empty());
        QCOMPARE(again->store()->messages().back().at("id").get<std::string>(), lastMessage);
        qunsetenv("ZHIXIU_SERVICE_ORIGIN");
    }

    void exitWhileSettingsAskAboutUnsavedEdits()
    {
        testing::DevServerProcess server({u"--user"_s, demoUser + u':' + demoPassword});
        QVERIFY(server.start());
        qputenv("ZHIXIU_SERVICE_ORIGIN", server.origin().toString().toUtf8());
        Program program;
        QVERIFY(program.signIn());
        QTest::mouseClick(program.window.findChild<QToolButton *>(u"settings-button"_s),
                          Qt::LeftButton);
        QPointer<SettingsPage> settings;
        QTRY_VERIFY((settings = program.window.findChild<SettingsPage *>(u"settings-page"_s)));
        settings->selectPage(1);
        QPointer<QLineEdit> name;
        QTRY_VERIFY((name = settings->findChild<QLineEdit *>(u"settings-name"_s))
                    && name->isVisible() && name->isEnabled());
        QTest::keyClicks(name, u"xiu"_s);
        QTest::keyClick(settings, Qt::Key_Escape);
        QTRY_VERIFY(program.window.findChild<QDialog *>(u"exit-dialog"_s));

        std::optional<MethodResult> reply;
        program.prepareClose(true, reply);
        QTRY_VERIFY_WITH_TIMEOUT(reply, 10000);
        QCOMPARE(reply->value.toString(), u"exit"_s);
        QVERIFY(!settings);
        QVERIFY(!program.window.findChild<QDialog *>(u"exit-dialog"_s));
        QVERIFY(!program.app);
        qunsetenv("ZHIXIU_SERVICE_ORIGIN");
    }

    void exitWhileAFilePickerIsOpen()
    {
        qputenv("ZHIXIU_SERVICE_ORIGIN", "http://127.0.0.1:9");
        platform::Platform device = realDevice();
        device.filePicker = std::make_shared<ui::DialogFilePicker>();
        Program program(device);
        QTRY_VERIFY(program.app);
        QApplication::setActiveWindow(&program.window);
        std::optional<QStringList> picked;
        auto pick = [&]() -> QCoro::Task<void> {
            picked = co_await device.filePicker->pickFiles(u"选择文件"_s);
        };
        runDetached(pick());
        QTRY_VERIFY(program.window.findChild<QFileDialog *>());

        std::optional<MethodResult> reply;
        program.prepareClose(true, reply);
        QTRY_VERIFY(reply);
        QCOMPARE(reply->value.toString(), u"exit"_s);
        // The picker went with the screens, as if cancelled.
        QVERIFY(!program.window.findChild<QFileDialog *>());
        QTRY_VERIFY(picked);
        QVERIFY(picked->isEmpty());
        qunsetenv("ZHIXIU_SERVICE_ORIGIN");
    }

    // The campus records' pending change ends first, then the live campus browser goes, with
    // its private folder.
    void exitFinishesCampusWorkAndClosesTheBrowser()
    {
        qputenv("ZHIXIU_SERVICE_ORIGIN", "http://127.0.0.1:9");
        Program program;
        QTRY_VERIFY(program.app);
        QTemporaryDir temp;
        testing::FakeBrowser live(campus::TquBrowserOptions {temp.path()});
        live.open();
        const QString folder = live.engine->folder;
        const std::shared_ptr<bool> gone = live.engine->gone;
        auto gate = std::make_shared<SharedOutcome<>>();
        std::optional<bool> browserAtChangeEnd;
        QCoro::Task<void> changing = campus::TquSession::change([gate, gone, &browserAtChangeEnd] {
            return [](std::shared_ptr<SharedOutcome<>> g, std::shared_ptr<bool> engineGone,
                      std::optional<bool> *seen) -> QCoro::Task<void> {
                QCoro::Task<void> waiting = g->wait();
                co_await waiting;
                *seen = !*engineGone;
            }(gate, gone, &browserAtChangeEnd);
        });

        std::optional<MethodResult> reply;
        program.prepareClose(true, reply);
        gate->succeed();
        QTRY_VERIFY(reply);
        QCOMPARE(reply->value.toString(), u"exit"_s);
        QCOMPARE(browserAtChangeEnd, std::optional(true));
        QVERIFY(*gone);
        QVERIFY(!campus::TquBrowserController::active());
        QVERIFY(!QFileInfo::exists(folder));
        testing::await(std::move(changing));
        qunsetenv("ZHIXIU_SERVICE_ORIGIN");
    }
};

QTEST_MAIN(OrderlyExitTest)
#include "orderly_exit_test.moc"
