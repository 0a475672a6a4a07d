#include "await.h"
#include "desktop/windows_exit.h"
#include "memory_platform.h"
#include "service/detached_task.h"
#include "service/exit_holds.h"
#include "ui/navigator.h"
#include "ui/page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QtTest>

using namespace zhixiu;
using namespace Qt::StringLiterals;
using channel::Messenger;
using channel::MethodResult;
using testing::MemoryPlatform;

namespace {

const QString key = QStringLiteral("zhixiu.windows.closeBehavior");

WindowsCloseDialog *openDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<WindowsCloseDialog *>(widget);
            dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// The shell's side of the device channel.
struct Shell
{
    Messenger messenger;
    channel::MethodChannel *device = messenger.channel(
        Messenger::Side::Shell, QString::fromLatin1(channel::deviceChannelName));
    std::optional<MethodResult> reply;

    void call(const QString &method, bool fromTray)
    {
        reply.reset();
        device->invokeMethod(method, fromTray, [this](const MethodResult &r) { reply = r; });
    }
    QString answer() const
    {
        if (!reply)
            return QStringLiteral("(none)");
        if (reply->isError())
            return QStringLiteral("(error) ") + reply->errorMessage;
        if (reply->isNotImplemented())
            return QStringLiteral("(not implemented)");
        return reply->value.toString();
    }
};

} // namespace

class WindowsExitTest : public QObject
{
    Q_OBJECT

private:
    MemoryPlatform m_device;
    std::unique_ptr<Shell> m_shell;
    std::unique_ptr<QWidget> m_window;
    int m_uiReplaced = 0;

    void restore(std::optional<QString> stored)
    {
        m_device.preferences->values.clear();
        if (stored)
            m_device.preferences->values.insert(key, *stored);
        testing::await(restoreWindowsCloseBehavior());
    }

private Q_SLOTS:
    void init()
    {
        m_device = MemoryPlatform();
        WindowsCloseBehaviorStore::instance().setPreferences(m_device.preferences);
        restore(std::nullopt);
        m_shell = std::make_unique<Shell>();
        m_uiReplaced = 0;
        installWindowsExitHandler(m_shell->messenger, [this] { ++m_uiReplaced; });
        m_window = std::make_unique<QWidget>();
        m_window->resize(600, 400);
        m_window->show();
        windowsNavigatorKey() = m_window.get();
    }

    void cleanup()
    {
        m_window.reset();
        m_shell.reset();
    }

    void restoresByName_data()
    {
        // A null text: nothing stored.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("nothing stored") << QString() << int(WindowsCloseBehavior::Ask);
        QTest::newRow("ask") << u"ask"_s << int(WindowsCloseBehavior::Ask);
        QTest::newRow("background") << u"background"_s << int(WindowsCloseBehavior::Background);
        QTest::newRow("exit") << u"exit"_s << int(WindowsCloseBehavior::Exit);
        QTest::newRow("a newer version's value") << u"minimize"_s << int(WindowsCloseBehavior::Ask);
        QTest::newRow("another case") << u"Exit"_s << int(WindowsCloseBehavior::Ask);
    }

    void restoresByName()
    {
        QFETCH(QString, stored);
        QFETCH(int, expected);
        restore(u"exit"_s);
        restore(stored.isNull() ? std::nullopt : std::optional(stored));
        QCOMPARE(int(windowsCloseBehavior()), expected);
    }

    void keepsItsValueWhenTheWriteFails()
    {
        QSignalSpy changed(&WindowsCloseBehaviorStore::instance(),
                           &WindowsCloseBehaviorStore::changed);
        testing::await(setWindowsCloseBehavior(WindowsCloseBehavior::Exit));
        QCOMPARE(m_device.preferences->values.value(key), QVariant(u"exit"_s));
        QCOMPARE(changed.size(), 1);

        m_device.preferences->failWrites = true;
        try {
            testing::await(setWindowsCloseBehavior(WindowsCloseBehavior::Background));
            QFAIL("a refused write must fail");
        } catch (const CloseBehaviorNotSaved &error) {
            QCOMPARE(QString::fromUtf8(error.what()), u"关窗设置未保存"_s);
        }
        QCOMPARE(windowsCloseBehavior(), WindowsCloseBehavior::Exit);
        QCOMPARE(changed.size(), 1);
    }

    void dialogDecides_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("background, remembered")
            << u"close-dialog-background"_s << true << u"background"_s << QVariant(u"background"_s);
        QTest::newRow("background, this time")
            << u"close-dialog-background"_s << false << u"background"_s << QVariant();
        QTest::newRow("exit, this time")
            << u"close-dialog-exit"_s << false << u"exit"_s << QVariant();
        QTest::newRow("exit, remembered")
            << u"close-dialog-exit"_s << true << u"exit"_s << QVariant(u"exit"_s);
        QTest::newRow("cancel is never stored")
            << u"close-dialog-cancel"_s << true << u"cancel"_s << QVariant();
        QTest::newRow("escape is cancel") << QString() << true << u"cancel"_s << QVariant();
    }

    void dialogDecides()
    {
        QFETCH(QString, button);
        QFETCH(bool, remember);
        QFETCH(QString, answer);
        QFETCH(QVariant, stored);
        m_shell->call(u"prepareClose"_s, false);
        QTRY_VERIFY(openDialog());
        WindowsCloseDialog *dialog = openDialog();
        QCOMPARE(dialog->windowTitle(), u"关闭芷岫"_s);
        auto *rememberBox = dialog->findChild<QCheckBox *>(u"close-dialog-remember"_s);
        QVERIFY(rememberBox->isChecked());
        if (!remember)
            QTest::mouseClick(rememberBox, Qt::LeftButton, {},
                              QPoint(4, rememberBox->height() / 2));
        QCOMPARE(dialog->remember(), remember);
        if (button.isEmpty())
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            QTest::mouseClick(dialog->findChild<QAbstractButton *>(button), Qt::LeftButton);
        QTRY_VERIFY(m_shell->reply);
        QCOMPARE(m_shell->answer(), answer);
        QCOMPARE(m_device.preferences->values.value(key), stored);
        QCOMPARE(m_uiReplaced, answer == u"exit"_s ? 1 : 0);

        // A remembered choice answers the next close without a dialog.
        if (stored.isValid()) {
            m_shell->call(u"prepareClose"_s, false);
            QTRY_VERIFY(m_shell->reply);
            QCOMPARE(m_shell->answer(), answer);
            QVERIFY(!openDialog());
        }
    }

    void trayExitNeverAsks_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("ask") << u"ask"_s;
        QTest::newRow("background") << u"background"_s;
    }

    void trayExitNeverAsks()
    {
        QFETCH(QString, stored);
        restore(stored);
        QStringList steps;
        auto *handler = m_shell->messenger.findChild<WindowsExitHandler *>();
        handler->addExitStep([&]() -> QCoro::Task<void> {
            steps << u"campus"_s;
            co_return;
        });
        // A failing step does not stop the ones after it.
        handler->addExitStep([&]() -> QCoro::Task<void> {
            steps << u"failing"_s;
            throw std::runtime_error("step failed");
            co_return;
        });
        // Steps run once the screens are gone.
        handler->addExitStep([&]() -> QCoro::Task<void> {
            steps << (m_uiReplaced == 1 ? u"notifications"_s : u"notifications, UI still up"_s);
            co_return;
        });
        m_shell->call(u"prepareClose"_s, true);
        QTRY_VERIFY(m_shell->reply);
        QCOMPARE(m_shell->answer(), u"exit"_s);
        QVERIFY(!openDialog());
        QCOMPARE(steps, (QStringList {u"campus"_s, u"failing"_s, u"notifications"_s}));
    }

    void exitWaitsForHeldWork()
    {
        auto hold = std::make_unique<ExitHold>();
        m_shell->call(u"prepareClose"_s, true);
        QTRY_COMPARE(m_uiReplaced, 1);
        // The last cache write is still running: no answer yet.
        QTest::qWait(100);
        QVERIFY(!m_shell->reply);
        hold.reset();
        QTRY_VERIFY(m_shell->reply);
        QCOMPARE(m_shell->answer(), u"exit"_s);
    }

    void closeThatCannotDecideKeepsTheWindow_data()
    {
        QTest::addColumn<bool>("navigator");
        QTest::addColumn<QString>("answer");
        QTest::newRow("no screen to ask over") << false << u"cancel"_s;
        QTest::newRow("remembered choice not stored") << true << u"(error) 关窗设置未保存"_s;
    }

    void closeThatCannotDecideKeepsTheWindow()
    {
        QFETCH(bool, navigator);
        QFETCH(QString, answer);
        if (!navigator)
            m_window.reset();
        m_device.preferences->failWrites = true;
        m_shell->call(u"prepareClose"_s, false);
        if (navigator) {
            QTRY_VERIFY(openDialog());
            QTest::mouseClick(openDialog()->findChild<QAbstractButton *>(u"close-dialog-exit"_s),
                              Qt::LeftButton);
        }
        QTRY_VERIFY(m_shell->reply);
        QCOMPARE(m_shell->answer(), answer);
        QCOMPARE(m_uiReplaced, 0);
        QCOMPARE(windowsCloseBehavior(), WindowsCloseBehavior::Ask);
    }

    void dialogGoneWithItsScreenIsCancel()
    {
        m_shell->call(u"prepareClose"_s, false);
        QTRY_VERIFY(openDialog());
        m_window.reset();
        QTRY_VERIFY(m_shell->reply);
        QCOMPARE(m_shell->answer(), u"cancel"_s);
    }

    void exitAsksTheOpenScreensFirst_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("fromTray");
        // What the top and the lower page's guards answer.
        QTest::addColumn<bool>("topMayGo");
        QTest::addColumn<bool>("lowerMayGo");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("stored exit, both may go") << u"exit"_s << false << true << true << u"exit"_s
                                                  << QStringList {u"top"_s, u"lower"_s};
        QTest::newRow("stored exit, the top one stays")
            << u"exit"_s << false << false << true << u"cancel"_s << QStringList {u"top"_s};
        QTest::newRow("stored exit, the lower one stays")
            << u"exit"_s << false << true << false << u"cancel"_s
            << QStringList {u"top"_s, u"lower"_s};
        QTest::newRow("exit chosen in the dialog, a screen stays")
            << u"ask"_s << false << false << true << u"cancel"_s << QStringList {u"top"_s};
        QTest::newRow("background asks nothing")
            << u"background"_s << false << false << false << u"background"_s << QStringList();
        QTest::newRow("the tray's exit asks nothing")
            << u"exit"_s << true << false << false << u"exit"_s << QStringList();
    }

    void exitAsksTheOpenScreensFirst()
    {
        QFETCH(QString, stored);
        QFETCH(bool, fromTray);
        QFETCH(bool, topMayGo);
        QFETCH(bool, lowerMayGo);
        QFETCH(QString, answer);
        QFETCH(QStringList, asked);
        restore(stored);
        auto *navigator = new ui::Navigator(m_window.get());
        navigator->resize(m_window->size());
        navigator->setRoot(new QWidget);
        navigator->show();
        windowsNavigatorKey() = navigator;
        QStringList guards;
        for (const auto &[name, mayGo] :
             {std::pair {u"lower"_s, lowerMayGo}, {u"top"_s, topMayGo}}) {
            auto *page = new ui::Page(name);
            page->setPopGuard([&guards, name, mayGo]() -> QCoro::Task<bool> {
                guards << name;
                co_return mayGo;
            });
            runDetached(navigator->push(page));
        }
        m_shell->call(u"prepareClose"_s, fromTray);
        if (stored == u"ask"_s) {
            QTRY_VERIFY(openDialog());
            QTest::mouseClick(openDialog()->findChild<QAbstractButton *>(u"close-dialog-exit"_s),
                              Qt::LeftButton);
        }
        QTRY_VERIFY(m_shell->reply);
        QCOMPARE(m_shell->answer(), answer);
        QCOMPARE(guards, asked);
        QCOMPARE(m_uiReplaced, answer == u"exit"_s ? 1 : 0);
        // A kept window keeps its screens.
        if (answer == u"cancel"_s)
            QCOMPARE(navigator->pages().size(), 2);
    }

    void otherCallsAreNotImplemented()
    {
        m_shell->call(u"isWindowActive"_s, false);
        QTRY_VERIFY(m_shell->reply);
        QCOMPARE(m_shell->answer(), u"(not implemented)"_s);
    }
};

QTEST_MAIN(WindowsExitTest)
#include "windows_exit_test.moc"
