/*
 * Drives the sign-in gate through its widgets against a development server run as a process of its
 * own, and checks the result on screen, in the in-memory secure store and on the service. Tests
 * that open a window call startServer() first, because it also publishes the server's address in
 * the environment. A MemoryPlatform plays the device and outlives the windows, so a second window
 * opened on it finds what the first one stored. Where the service's view of a token matters, a
 * separate ChatClient is given that token and makes a request. Sign-in and sign-out finish
 * asynchronously, so the helpers only start them and the tests poll for the outcome.
 */
#include "await.h"
#include "devserver_process.h"
#include "main/login_page.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/errors.h"
#include "ui/navigator.h"

#include <QComboBox>
#include <QCoroTimer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace zhixiu;
using testing::DevServerProcess;
using testing::MemoryPlatform;

namespace {

const QString demoUser = QStringLiteral("demo");
// The outer blanks matter: the server is started with them, so a gate that trimmed the password
// could not sign in. The "wrong password" row uses exactly the trimmed form, "pass word".
const QString demoPassword = QStringLiteral(" pass word ");

// Searches the whole window: pages opened from the conversation sit beside the gate.
template<typename T> T *find(QWidget *root, const char *name)
{
    // Gives null when nothing of that type has the name, so code that polls for a screen tests the
    // pointer before using it. A dialog is a top-level window itself, so passing one as `root`
    // limits the search to that dialog.
    return root->window()->findChild<T *>(QString::fromLatin1(name));
}

// The gate as the app root places it: the first screen of the window's navigator.
LoginGate &openGate(ui::Navigator &window, const platform::Platform &platform)
{
    // No test deletes the gate made here; the reference is used only while `window` is alive.
    return *new LoginGate(platform, window);
}

// Opens the settings screen and waits for its account page, which shows once the settings
// have loaded.
void openSettings(QWidget *gate)
{
    // An existing sign-out button means the settings are already open, so a repeated call does not
    // click again. The offline test relies on this: it opens the settings while the server runs
    // and comes back here after stopping it.
    if (!find<QAbstractButton>(gate, "sign-out"))
        QTest::mouseClick(find<QAbstractButton>(gate, "settings-button"), Qt::LeftButton);
    // Finding the button is not enough, since it may exist inside a page that is still hidden.
    // isVisibleTo() also requires that nothing between the button and the window is hidden.
    QTRY_VERIFY(find<QAbstractButton>(gate, "sign-out")
                && find<QAbstractButton>(gate, "sign-out")->isVisibleTo(gate->window()));
}

// Signs out the way a user does: the settings screen's sign-out button.
void signOutThroughSettings(QWidget *gate)
{
    // With the settings already open this goes straight on to the click. The click only begins the
    // sign-out, so callers wait for signedIn() to turn false or for the failure notice.
    openSettings(gate);
    QTest::mouseClick(find<QAbstractButton>(gate, "sign-out"), Qt::LeftButton);
}

} // namespace

// QTest runs the private slots: each `_data` slot supplies the rows for the test of the same name,
// and cleanup() runs after every test and row. The helpers stay outside the slots section so that
// they are not run as tests.
class LoginGateTest : public QObject
{
    Q_OBJECT

private:
    // Null until a test starts a server, and null again after cleanup(). The offline test replaces
    // it halfway with a second process on the same port.
    std::unique_ptr<DevServerProcess> m_server;

    // Call this before opening a gate, so that the environment names the running server by then.
    // `extra` is appended after the account argument, which here reads "demo: pass word " with its
    // blanks. When the process does not start, the result is false and the environment is left
    // alone.
    bool startServer(QStringList extra = {})
    {
        m_server = std::make_unique<DevServerProcess>(
            QStringList {QStringLiteral("--user"), demoUser + QLatin1Char(':') + demoPassword}
            + extra);
        if (!m_server->start())
            return false;
        qputenv("ZHIXIU_SERVICE_ORIGIN", m_server->origin().toString().toUtf8());
        return true;
    }

    // The key under which the tests expect the gate to keep its token. The origin is part of it,
    // so tokens of different services do not overwrite each other.
    static QString storedTokenKey(const DevServerProcess &server)
    {
        return QStringLiteral("zhixiu.") + server.origin().toString();
    }

    // Types into the form and presses the button, as a user would.
    static void signIn(LoginGate &gate, const QString &user, const QString &password)
    {
        // The form is hidden while the stored token is being looked up, so typing has to wait for
        // the lookup to end.
        QTRY_VERIFY(!gate.restoring());
        auto *username = find<QLineEdit>(&gate, "login-username");
        auto *passwordField = find<QLineEdit>(&gate, "login-password");
        // A gate that was signed in before still shows the old user name; without clearing, a
        // second sign-in would type "demodemo".
        username->clear();
        QTest::keyClicks(username, user);
        passwordField->clear();
        QTest::keyClicks(passwordField, password);
        // Returns with the sign-in still under way. Callers wait for signedIn(), error() or the
        // end of busy().
        QTest::mouseClick(find<QPushButton>(&gate, "login-submit"), Qt::LeftButton);
    }

private Q_SLOTS:
    void cleanup()
    {
        // Calls a gate left running resume once their replies are gone; let them end here.
        testing::drain();
        m_server.reset();
        // Unset so that the next test cannot pick up the address of a server that is gone.
        qunsetenv("ZHIXIU_SERVICE_ORIGIN");
    }

    // Two windows share one device. The first is destroyed at the end of its scope before the
    // second is created, so the sign-in can pass between them only through the device's stored
    // values.
    void signInThenRestoreWithoutForm()
    {
        QVERIFY(startServer());
        MemoryPlatform device;
        {
            ui::Navigator gateWindow;
            LoginGate &gate = openGate(gateWindow, device.platform());
            gateWindow.resize(800, 600);
            gateWindow.show();
            // Qt reports a focus widget only while one of the application's windows is active, so
            // the focus check below needs this.
            QApplication::setActiveWindow(&gateWindow);
            QTRY_VERIFY(!gate.restoring());
            QVERIFY(!gate.signedIn());
            QTRY_COMPARE(QApplication::focusWidget(), find<QLineEdit>(&gate, "login-username"));

            // Blanks around the user name are dropped; the password is sent as typed.
            signIn(gate, QStringLiteral("  demo "), demoPassword);
            QTRY_VERIFY(gate.signedIn());
            QCOMPARE(gate.generation(), 1);
            QVERIFY(gate.client()->token().has_value());
            // Compared without waiting: by the time signedIn() turns true, the token must already
            // be on the device.
            QCOMPARE(device.secureStore->values.value(storedTokenKey(*m_server)),
                     *gate.client()->token());
            // After a sign-in the password leaves the form, while the user name stays exactly as
            // typed, blanks included, although the trimmed name was used.
            QVERIFY(find<QLineEdit>(&gate, "login-password")->text().isEmpty());
            QCOMPARE(find<QLineEdit>(&gate, "login-username")->text(), QStringLiteral("  demo "));
            QTRY_VERIFY(find<QWidget>(&gate, "chat-page"));
        }

        ui::Navigator againWindow;
        LoginGate &again = openGate(againWindow, device.platform());
        againWindow.show();
        // Nothing is typed into this second gate, so becoming signed in shows that the stored
        // token was enough.
        QTRY_VERIFY(again.signedIn());
        QVERIFY(again.client()->ticketMode());
        // The store runs for the sign-in: connected live, its history cached on the device.
        QTRY_VERIFY(again.store()->connected());
        QTRY_COMPARE(find<QLabel>(&again, "connection-status")->text(),
                     QStringLiteral("本地演示 · 无模型"));
        const QString cacheKey = QStringLiteral("zhixiu.chat.") + m_server->origin().toString();
        QTRY_VERIFY(device.secureStore->values.contains(cacheKey));

        // Signing out revokes the token and forgets it on the device.
        const QString token = *again.client()->token();
        QTest::mouseClick(find<QAbstractButton>(&again, "settings-button"), Qt::LeftButton);
        QTRY_COMPARE(find<QLabel>(&again, "settings-account")->text(), demoUser);
        signOutThroughSettings(&again);
        QTRY_VERIFY(!again.signedIn());
        // Screens opened from the conversation go with it.
        QTRY_VERIFY(!find<QWidget>(&again, "settings-page"));
        // A sign-out the user asked for leaves no message, unlike an expired session, which sets
        // one.
        QVERIFY(!again.error());
        QVERIFY(!device.secureStore->values.contains(storedTokenKey(*m_server)));
        QVERIFY(!device.secureStore->values.contains(cacheKey));
        // An empty store would only show that the device forgot the token. A fresh client
        // presenting the old token shows that the service refuses it too.
        ChatClient probe(device.random, m_server->origin());
        probe.restoreSignIn(token);
        QVERIFY_THROWS_EXCEPTION(LoginRequired,
                                 testing::await(probe.request(QStringLiteral("/api/diagnostics"))));
    }

    void refusedAndUnreachable_data()
    {
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected"); // empty: any transport text
        QTest::newRow("wrong password")
            << true << QStringLiteral("pass word") << QStringLiteral("账号或密码错误");
        QTest::newRow("service down") << false << demoPassword << QString();
    }

    void refusedAndUnreachable()
    {
        QFETCH(bool, serverUp);
        QFETCH(QString, password);
        QFETCH(QString, expected);
        // The server is started for both rows. In the "service down" row it is then stopped, so
        // the gate is pointed at a real address that no longer answers.
        QVERIFY(startServer());
        if (!serverUp)
            m_server->stop();
        MemoryPlatform device;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        signIn(gate, demoUser, password);
        QTRY_VERIFY(gate.error().has_value());
        QTRY_VERIFY(!gate.busy());
        QVERIFY(!gate.signedIn());
        auto *errorLabel = find<QLabel>(&gate, "login-error");
        QVERIFY(errorLabel->isVisible());
        // The service's words are shown as they are, never as markup.
        QCOMPARE(errorLabel->textFormat(), Qt::PlainText);
        if (!expected.isEmpty())
            QCOMPARE(errorLabel->text(), expected);
        else
            QVERIFY(!errorLabel->text().isEmpty());
        // A failed attempt leaves nothing behind on the device, neither a token nor cached
        // history.
        QVERIFY(device.secureStore->values.isEmpty());
        QCOMPARE(find<QPushButton>(&gate, "login-submit")->text(), QStringLiteral("登录"));
    }

    // The service accepts this sign-in, but the device cannot save the token. The gate must then
    // report the store's error, stay signed out and end the session on the service; the token
    // noted by the store is what lets the test check that last part.
    void unkeptSignInIsEndedOnTheService()
    {
        // A store that cannot keep the token: it notes what it was given, then refuses.
        class RefusingStore : public testing::MemorySecureStore
        {
        public:
            QStringList offered;
            QCoro::Task<void> write(QString key, QString value) override
            {
                Q_UNUSED(key);
                offered << value;
                throw platform::SecureStoreError(QStringLiteral("系统钥匙串不可用"));
                // Never reached, but it makes this function a coroutine: the exception is kept in
                // the task and rethrown where the task is awaited. Without it, write() would be a
                // plain function that throws out of the call itself.
                co_return;
            }
        };
        QVERIFY(startServer());
        MemoryPlatform device;
        auto store = std::make_shared<RefusingStore>();
        // Replaced before device.platform() is called for the gate. The test keeps `store` under
        // its own type in order to read `offered` later.
        device.secureStore = store;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        signIn(gate, demoUser, demoPassword);
        QTRY_VERIFY(!gate.busy());
        QVERIFY(!gate.signedIn());
        QCOMPARE(gate.error(), std::optional<QString>(QStringLiteral("系统钥匙串不可用")));
        // One write and no second try. A mismatch ends the test here, so front() below is not
        // called on an empty list.
        QCOMPARE(store->offered.size(), 1);
        ChatClient probe(device.random, m_server->origin());
        probe.restoreSignIn(store->offered.front());
        QVERIFY_THROWS_EXCEPTION(
            LoginRequired, testing::await(probe.request(QStringLiteral("/api/chat/session"))));
    }

    // A failing read must not leave the gate stuck in its restoring state: it falls back to the
    // form. The message is the general connection one even though the server is running.
    void unreadableStoreShowsForm()
    {
        QVERIFY(startServer());
        MemoryPlatform device;
        device.secureStore->failReads = true;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        QTRY_VERIFY(!gate.restoring());
        QCOMPARE(gate.error(),
                 std::optional<QString>(QStringLiteral("暂时无法连接，请检查网络后重试")));
        QVERIFY(find<QLineEdit>(&gate, "login-username")->isVisible());
    }

    void progressWhileTheLookupWaits()
    {
        // A keychain that takes its time: the gate shows only its progress indicator meanwhile.
        class SlowSecureStore : public testing::MemorySecureStore
        {
        public:
            QCoro::Task<std::optional<QString>> read(QString key) override
            {
                // 300 ms leaves time to observe the progress indicator, and is far below the five
                // seconds that QTRY_VERIFY waits by default for the lookup to end.
                co_await QCoro::sleepFor(std::chrono::milliseconds(300));
                if (!values.contains(key))
                    co_return std::nullopt;
                co_return values.value(key);
            }
        };
        QVERIFY(startServer());
        MemoryPlatform device;
        device.secureStore = std::make_shared<SlowSecureStore>();
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        // Checked without waiting, because the gate must count as restoring from the moment it is
        // opened, not from some later turn of the event loop.
        QVERIFY(gate.restoring());
        QTRY_VERIFY(find<QWidget>(&gate, "login-progress")
                    && find<QWidget>(&gate, "login-progress")->isVisible());
        QVERIFY(!find<QLineEdit>(&gate, "login-username")->isVisible());

        // The store is empty, so the delayed read gives no token and the gate ends at the form
        // with the indicator hidden.
        QTRY_VERIFY(!gate.restoring());
        QVERIFY(find<QLineEdit>(&gate, "login-username")->isVisible());
        QVERIFY(!find<QWidget>(&gate, "login-progress")->isVisible());
    }

    void registrationButton_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("registration on") << true;
        QTest::newRow("registration off") << false;
    }

    void registrationButton()
    {
        QFETCH(bool, enabled);
        QVERIFY(
            startServer(enabled ? QStringList {QStringLiteral("--registration")} : QStringList {}));
        MemoryPlatform device;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        QTRY_VERIFY(!gate.restoring());
        // The service's answer is in before the button is looked at: hidden is also how the
        // button starts.
        testing::await(gate.loadOptions(gate.client()));
        auto *button = find<QPushButton>(&gate, "login-register");
        QCOMPARE(button->isVisible(), enabled);
        QCOMPARE(gate.registrationEnabled(), enabled);
        if (!enabled)
            return;
        QCOMPARE(button->text(), QStringLiteral("初次见面？用邮箱注册"));
        QTest::mouseClick(button, Qt::LeftButton);
        // The device's URL opener records addresses, so the test can see which page the button
        // would open.
        QCOMPARE(device.urlOpener->opened.size(), 1);
        QVERIFY(device.urlOpener->opened.front().toString().endsWith(QStringLiteral("#register")));
    }

    // A user whose network reaches the service only through a proxy sets it before signing in.
    void networkSettingsBeforeSigningIn()
    {
        QVERIFY(startServer());
        MemoryPlatform device;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.resize(800, 700);
        gateWindow.show();
        QTRY_VERIFY(!gate.restoring());
        auto *button = find<QPushButton>(&gate, "login-network");
        QVERIFY(button && button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        // The network page sits beside the gate in the window and may not exist yet when polling
        // starts, hence the null test before isVisible().
        QTRY_VERIFY(find<QComboBox>(&gateWindow, "network-proxy-mode")
                    && find<QComboBox>(&gateWindow, "network-proxy-mode")->isVisible());
        QVERIFY(find<QWidget>(&gateWindow, "network-test")->isVisible());
    }

    void passwordEye()
    {
        QVERIFY(startServer());
        MemoryPlatform device;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        QTRY_VERIFY(!gate.restoring());
        auto *password = find<QLineEdit>(&gate, "login-password");
        auto *eye = find<QAction>(&gate, "login-password-toggle");
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QCOMPARE(eye->toolTip(), QStringLiteral("显示密码"));
        // Triggers the action directly instead of clicking the button drawn for it. The tooltip
        // names what the next trigger does, not the current state: "显示密码" while the password is
        // hidden, "隐藏密码" once it is shown.
        eye->trigger();
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QCOMPARE(eye->toolTip(), QStringLiteral("隐藏密码"));
    }

    // Signing out needs the service's answer. Without it the gate keeps both the session and the
    // stored token, since dropping the token would leave it valid on the service with nothing on
    // the device to revoke it. The `--data` directory is shared by both server processes, so the
    // token issued by the first is still known to the second.
    void offlineSignOutKeepsUserSignedIn()
    {
        QTemporaryDir data;
        QVERIFY(startServer({QStringLiteral("--data"), data.path()}));
        MemoryPlatform device;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.resize(800, 600);
        gateWindow.show();
        signIn(gate, demoUser, demoPassword);
        QTRY_VERIFY(gate.signedIn());
        // Read while the first server runs. The second must use the same port, because the gate
        // keeps its client and the token's key contains the origin.
        const int port = m_server->origin().port();

        // The settings need the service to load; it goes away once they have.
        openSettings(&gate);
        m_server->stop();
        signOutThroughSettings(&gate);
        // Searches again on each call, so polling it picks up the notice once the failed sign-out
        // has shown it.
        auto notice = [&] {
            return gate.window()->findChild<QLabel *>(QStringLiteral("notice-text"));
        };
        QTRY_VERIFY(notice());
        QCOMPARE(notice()->text(), QStringLiteral("退出失败，请联网后重试"));
        QVERIFY(gate.signedIn());
        // The failed attempt must leave this callback in place too, not just the signed-in state,
        // or a later refusal of the token could go unnoticed by the gate.
        QVERIFY(bool(gate.client()->onUnauthorized));
        QVERIFY(device.secureStore->values.contains(storedTokenKey(*m_server)));

        // Back online, the same sign-out succeeds.
        m_server = std::make_unique<DevServerProcess>(QStringList {
            QStringLiteral("--port"), QString::number(port), QStringLiteral("--data"), data.path(),
            QStringLiteral("--user"), demoUser + QLatin1Char(':') + demoPassword});
        // The new object is built before the assignment destroys the old one, but it is started
        // only here, and stop() above has already ended the first process.
        QVERIFY(m_server->start());
        signOutThroughSettings(&gate);
        QTRY_VERIFY(!gate.signedIn());
        QVERIFY(!gate.error());
    }

    void unauthorizedSignsOutAsExpired()
    {
        QVERIFY(startServer());
        MemoryPlatform device;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        signIn(gate, demoUser, demoPassword);
        QTRY_VERIFY(gate.signedIn());
        // Becomes null by itself if the client is destroyed, which a plain pointer would not.
        QPointer<ChatClient> client = gate.client();
        // The screen's start-up calls are answered before the token goes: one of them meeting
        // the revoked token first would sign out before the call below is made.
        QTRY_VERIFY(gate.store()->connected());
        QTRY_VERIFY(!gate.store()->syncing());

        // The token stops working behind the client's back: another device changes the password.
        ChatClient other(device.random, m_server->origin());
        // Shares the gate's token but not its client, so the gate hears nothing of the password
        // change until its own next request.
        other.restoreSignIn(*client->token());
        testing::await(
            other.request(QStringLiteral("/api/auth/password"),
                          nlohmann::ordered_json {{"old_password", demoPassword.toStdString()},
                                                  {"new_password", "another secret"}}));

        // The refusal has two effects: the caller gets LoginRequired, and the gate signs itself
        // out. Both are checked, the second by polling.
        QVERIFY_THROWS_EXCEPTION(
            LoginRequired, testing::await(client->request(QStringLiteral("/api/diagnostics"))));
        QTRY_VERIFY(!gate.signedIn());
        QCOMPARE(gate.error(), std::optional<QString>(QStringLiteral("登录已过期，请重新登录")));
        QCOMPARE(find<QLabel>(&gate, "login-error")->text(),
                 QStringLiteral("登录已过期，请重新登录"));
        // The user name is kept so that only the password has to be typed again.
        QCOMPARE(find<QLineEdit>(&gate, "login-username")->text(), demoUser);
        QVERIFY(find<QLineEdit>(&gate, "login-password")->text().isEmpty());
        QVERIFY(!device.secureStore->values.contains(storedTokenKey(*m_server)));
    }

    // A password changed in the settings ends this session too: back at sign-in, told why.
    void passwordChangeEndsTheSession()
    {
        QVERIFY(startServer());
        MemoryPlatform device;
        ui::Navigator gateWindow;
        LoginGate &gate = openGate(gateWindow, device.platform());
        gateWindow.show();
        signIn(gate, demoUser, demoPassword);
        QTRY_VERIFY(gate.signedIn());
        // Copied now, because the session ends below and the old token is needed afterwards to
        // show that the service refuses it.
        const QString oldToken = *gate.client()->token();
        openSettings(&gate);
        QTest::mouseClick(find<QAbstractButton>(&gate, "settings-password"), Qt::LeftButton);
        QDialog *dialog = nullptr;
        // The assignment sits inside the polled condition, so `dialog` is set as soon as the
        // search succeeds.
        QTRY_VERIFY((dialog = gateWindow.window()->findChild<QDialog *>(
                         QStringLiteral("change-password-dialog"))));
        QTest::keyClicks(find<QLineEdit>(dialog, "password-old"), demoPassword);
        QTest::keyClicks(find<QLineEdit>(dialog, "password-new"), QStringLiteral("a new secret"));
        QTest::mouseClick(find<QPushButton>(dialog, "password-save"), Qt::LeftButton);

        QTRY_VERIFY(!gate.signedIn());
        QCOMPARE(find<QLabel>(&gate, "login-error")->text(),
                 QStringLiteral("登录已过期，请重新登录"));
        QTRY_VERIFY(!find<QWidget>(&gate, "settings-page"));
        ChatClient old(device.random, m_server->origin());
        old.restoreSignIn(oldToken);
        QVERIFY_THROWS_EXCEPTION(
            LoginRequired, testing::await(old.request(QStringLiteral("/api/account/settings"))));
        // Signing in on the same gate shows that the service took the new password and that the
        // form works again after the session ended.
        signIn(gate, demoUser, QStringLiteral("a new secret"));
        QTRY_VERIFY(gate.signedIn());
    }

    // `current` and `legacy` are the values stored beforehand, and a null one leaves its key out
    // of the store. `restored` is both the expected token and the expected value under the current
    // key.
    void legacyKeyIsDropped_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("restored");
        QTest::newRow("legacy only: dropped, not moved")
            << QString() << QStringLiteral("old") << QString();
        QTest::newRow("both: legacy dropped")
            << QStringLiteral("new") << QStringLiteral("old") << QStringLiteral("new");
        QTest::newRow("none") << QString() << QString() << QString();
    }

    void legacyKeyIsDropped()
    {
        QFETCH(QString, current);
        QFETCH(QString, legacy);
        QFETCH(QString, restored);
        testing::MemorySecureStore store;
        // Written out instead of being built from ChatClient::defaultBase, so a change of that
        // default, which would also change the key of tokens already stored, makes the "both" row
        // fail.
        const QString currentKey = QStringLiteral("zhixiu.https://zhixiu.tangqing.edu.cn");
        const QString legacyKey = QStringLiteral("zhixiu.") + legacyDevelopmentOrigin;
        if (!current.isEmpty())
            store.values.insert(currentKey, current);
        if (!legacy.isEmpty())
            store.values.insert(legacyKey, legacy);

        const auto token = testing::await(restoreOfficialLogin(store, ChatClient::defaultBase));
        // A missing token reads as an empty string here. In the "legacy only" row "old" is stored
        // beforehand, yet no token comes back, the current key stays without a value and the
        // legacy key is gone.
        QCOMPARE(token.value_or(QString()), restored);
        QCOMPARE(store.values.value(currentKey), restored);
        QVERIFY(!store.values.contains(legacyKey));

        // Another origin never looks at the legacy key.
        store.values.insert(legacyKey, QStringLiteral("old"));
        // The first call removed the legacy key, which is why it was put back. That it survives
        // this call shows the removal is tied to the default origin.
        QVERIFY(!testing::await(
            restoreOfficialLogin(store, QUrl(QStringLiteral("http://127.0.0.1:9")))));
        QVERIFY(store.values.contains(legacyKey));
    }
};

// The class declares Q_OBJECT inside a .cpp file, so its generated moc code has to be included
// after the class definition.
QTEST_MAIN(LoginGateTest)
#include "login_gate_test.moc"
