// The administrators' screens against the real devserver: the console's search and paging,
// account creation, the account page's actions, the preferences dialog and the policy page.

#include "admin/admin_page.h"
#include "admin/admin_policy_page.h"
#include "admin/admin_user_page.h"
#include "await.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "page_host.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "session/session.h"
#include "ui/app_bar.h"
#include "ui/list_row.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/switch_row.h"
#include "wheel.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// Text as an input method commits it: how Chinese reaches a field.
void commit(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(field, &event);
}

QString dumped(const json &value)
{
    return QString::fromStdString(value.dump());
}

const QString kQuotaUsedUp = QStringLiteral("今日消息额度已用完，请明天再来。");

} // namespace

class AdminPagesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void searchSendsTheFormEncodedName();
    void consoleShowsTheRefusalToOthers();
    void accountsPageInAndMoreKeepsTheLastQuery();
    void createRefusesShortCredentialsAndTakenNames();
    void lookAlikeNamesShowCleanedWithTheirId();
    void focusStaysWhereTheKeyboardIs();
    void disableSignsOutARunningClientUntilEnabled();
    void administratorShowsOnlySignOutEverywhere();
    void preferencesKeepUnknownKeysAndUntouchedValues();
    void wheelOverPreferenceDropDownsScrollsTheDialog();
    void ownLimitRefusesTheSecondMessageAndInheritAllClearsIt();
    void publicRegistrationReachesFreshClients();

private:
    json call(const QString &path, std::optional<json> body = std::nullopt);
    // The console on a navigator, after its first load.
    // As root unless another account's token is given.
    AdminPage *openConsole(const QString &token = QString());
    // The console searched for `name`, then the account page of its first row, loaded.
    AdminUserPage *openUser(const QString &name);
    void search(AdminPage *console, const QString &text);
    QList<ui::ListRow *> userRows() const;
    template<typename T> T *find(const QString &name) const
    {
        return m_host.window->findChild<T *>(name);
    }
    void click(const QString &name);
    // Clicks the first action button of that name and confirms the question.
    void runAction(AdminUserPage *page, const QString &action);
    QString noticeText() const;

    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_platform;
    std::unique_ptr<ChatClient> m_root;
    PageHost m_host;
};

void AdminPagesTest::initTestCase()
{
    ui::setNoticeDuration(60s);
    m_server = std::make_unique<DevServerProcess>(
        QStringList {"--admin", "root:root-pass-123", "--admin", "other:other-pass-12", "--user",
                     "bob:bob-pass-1234", "--test-control", "--no-companion"});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_root = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    await(m_root->signIn(QStringLiteral("root"), QStringLiteral("root-pass-123")));
}

void AdminPagesTest::cleanup()
{
    m_host.reset();
    drain();
}

json AdminPagesTest::call(const QString &path, std::optional<json> body)
{
    return await(m_root->request(path, std::move(body)));
}

AdminPage *AdminPagesTest::openConsole(const QString &token)
{
    Session &session
        = m_host.start(m_platform, m_server->origin(), token.isEmpty() ? *m_root->token() : token);
    auto *console = new AdminPage(session);
    m_host.show(console);
    if (!QTest::qWaitFor([console] { return !console->loading(); }, 10000))
        qWarning("the console did not load");
    return console;
}

void AdminPagesTest::search(AdminPage *console, const QString &text)
{
    auto *editor = find<QLineEdit>(QStringLiteral("admin-search"));
    commit(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    if (!QTest::qWaitFor([console] { return !console->loading(); }, 10000))
        qWarning("the search did not finish");
}

QList<ui::ListRow *> AdminPagesTest::userRows() const
{
    // Rows added to a shown list are shown by a queued call.
    QCoreApplication::processEvents();
    QList<ui::ListRow *> rows;
    for (ui::ListRow *row :
         m_host.window->findChildren<ui::ListRow *>(QStringLiteral("admin-user-row")))
        if (row->isVisibleTo(m_host.window.get()))
            rows << row;
    return rows;
}

AdminUserPage *AdminPagesTest::openUser(const QString &name)
{
    AdminPage *console = openConsole();
    search(console, name);
    const QList<ui::ListRow *> rows = userRows();
    if (rows.isEmpty())
        return nullptr;
    QTest::mouseClick(rows.first(), Qt::LeftButton);
    AdminUserPage *page = nullptr;
    const bool loaded = QTest::qWaitFor(
        [&] {
            page = find<AdminUserPage>(QStringLiteral("admin-user-page"));
            return page && !page->loading() && find<QWidget>(QStringLiteral("admin-user-rows"));
        },
        10000);
    return loaded ? page : nullptr;
}

void AdminPagesTest::click(const QString &name)
{
    // Rows that were just rebuilt are laid out by posted requests; the click goes by position.
    QCoreApplication::processEvents();
    auto *button = find<QAbstractButton>(name);
    QVERIFY2(button, qPrintable(name));
    QVERIFY2(button->isEnabled(), qPrintable(name));
    QTest::mouseClick(button, Qt::LeftButton);
}

void AdminPagesTest::runAction(AdminUserPage *page, const QString &action)
{
    click(QStringLiteral("admin-action-") + action);
    QTRY_VERIFY(find<QDialog>(QStringLiteral("admin-action-dialog")));
    click(QStringLiteral("admin-action-confirm"));
    QTRY_COMPARE(noticeText(), QStringLiteral("已完成"));
    QTRY_VERIFY(!page->loading());
}

QString AdminPagesTest::noticeText() const
{
    auto *label = find<QLabel>(QStringLiteral("notice-text"));
    return label ? label->text() : QString();
}

void AdminPagesTest::searchSendsTheFormEncodedName()
{
    // A name with a blank, as one made before such names were refused.
    call(QStringLiteral("/api/test/seed-accounts"), json {{"count", 1}, {"prefix", "张 三"}});
    call(QStringLiteral("/api/admin/users"),
         json {{"username", "张三"}, {"password", "zhang-san-1"}});
    AdminPage *console = openConsole();
    search(console, QStringLiteral("  张 三 "));
    const QList<ui::ListRow *> rows = userRows();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first()->titleLabel()->text(), QStringLiteral("张 三0001"));
    QCOMPARE(rows.first()->subtitleLabel()->text(), QStringLiteral("0 条消息 · 最近交流 暂无"));
    QCOMPARE(find<QLabel>(QStringLiteral("admin-total"))->text(), QStringLiteral("共 1 个账号"));
    QVERIFY(!find<QPushButton>(QStringLiteral("admin-more")));

    search(console, QStringLiteral("无此人"));
    QVERIFY(userRows().isEmpty());
    QVERIFY(find<QLabel>(QStringLiteral("admin-empty"))->isVisibleTo(m_host.window.get()));
}

void AdminPagesTest::consoleShowsTheRefusalToOthers()
{
    ChatClient bob(m_platform.random, m_server->origin());
    await(bob.signIn(QStringLiteral("bob"), QStringLiteral("bob-pass-1234")));
    openConsole(*bob.token());
    QCOMPARE(find<QLabel>(QStringLiteral("admin-error"))->text(), QStringLiteral("需要管理员权限"));
    QVERIFY(find<QLabel>(QStringLiteral("admin-error"))->isVisibleTo(m_host.window.get()));
    QVERIFY(userRows().isEmpty());
    QCOMPARE(find<QLabel>(QStringLiteral("admin-total"))->text(), QStringLiteral("共 0 个账号"));
}

void AdminPagesTest::accountsPageInAndMoreKeepsTheLastQuery()
{
    call(QStringLiteral("/api/test/seed-accounts"), json {{"count", 120}, {"prefix", "paged"}});
    AdminPage *console = openConsole();
    search(console, QStringLiteral("paged"));
    QCOMPARE(find<QLabel>(QStringLiteral("admin-total"))->text(), QStringLiteral("共 120 个账号"));
    QCOMPARE(userRows().size(), 50);
    // An edit that was not searched for does not change what "more" continues.
    commit(find<QLineEdit>(QStringLiteral("admin-search")), QStringLiteral("bob"));
    for (const int expected : {100, 120}) {
        click(QStringLiteral("admin-more"));
        QTRY_VERIFY(!console->loading());
        QTRY_COMPARE(userRows().size(), expected);
    }
    QCOMPARE(userRows().last()->titleLabel()->text(), QStringLiteral("paged0120"));
    QTRY_VERIFY(!find<QPushButton>(QStringLiteral("admin-more")));
    QVERIFY(!find<QLabel>(QStringLiteral("admin-empty"))->isVisibleTo(m_host.window.get()));
}

void AdminPagesTest::createRefusesShortCredentialsAndTakenNames()
{
    AdminPage *console = openConsole();
    search(console, QStringLiteral("dora"));
    QVERIFY(userRows().isEmpty());
    // Lengths count code points: one emoji is one character, however many UTF-16 units.
    const QString emoji = QStringLiteral("😀");
    for (const bool again : {false, true}) {
        click(QStringLiteral("admin-create"));
        QTRY_VERIFY(find<QDialog>(QStringLiteral("credentials-dialog")));
        auto *username = find<QLineEdit>(QStringLiteral("credentials-username"));
        auto *password = find<QLineEdit>(QStringLiteral("credentials-password"));
        if (!again) {
            const struct
            {
                QString name;
                QString password;
                QString nameError;
                QString passwordError;
            } refusals[] = {
                {QStringLiteral("   "), QStringLiteral("123456789"),
                 QStringLiteral("至少 2 个字符"), QStringLiteral("至少 10 个字符")},
                {emoji, emoji.repeated(9), QStringLiteral("至少 2 个字符"),
                 QStringLiteral("至少 10 个字符")},
                {QStringLiteral("张").repeated(65), QStringLiteral("x").repeated(129),
                 QStringLiteral("最多 64 个字符"), QStringLiteral("最多 128 个字符")},
            };
            for (const auto &refusal : refusals) {
                commit(username, refusal.name);
                commit(password, refusal.password);
                click(QStringLiteral("credentials-confirm"));
                QCOMPARE(find<QLabel>(QStringLiteral("credentials-username-error"))->text(),
                         refusal.nameError);
                QCOMPARE(find<QLabel>(QStringLiteral("credentials-password-error"))->text(),
                         refusal.passwordError);
                QVERIFY(find<QDialog>(QStringLiteral("credentials-dialog"))->isVisible());
            }
            // The longest name fits in the field whole.
            commit(username, emoji.repeated(64));
            QCOMPARE(username->text(), emoji.repeated(64));
        }
        commit(username, QStringLiteral(" dora "));
        // Ten blanks are a password as typed.
        commit(password, QStringLiteral("          "));
        QPointer<QDialog> asked = find<QDialog>(QStringLiteral("credentials-dialog"));
        click(QStringLiteral("credentials-confirm"));
        QTRY_VERIFY(!asked);
        QTRY_VERIFY(!console->loading());
        if (!again) {
            QTRY_COMPARE(userRows().size(), 1);
            QCOMPARE(userRows().first()->titleLabel()->text(), QStringLiteral("dora"));
            QVERIFY(!find<QLabel>(QStringLiteral("admin-error"))->isVisibleTo(m_host.window.get()));
        } else {
            QTRY_COMPARE(find<QLabel>(QStringLiteral("admin-error"))->text(),
                         QStringLiteral("用户名已存在"));
            QCOMPARE(userRows().size(), 1);
            // Refused: asked again over what was typed, with the reason.
            QTRY_VERIFY(find<QDialog>(QStringLiteral("credentials-dialog")));
            QCOMPARE(find<QLabel>(QStringLiteral("credentials-refusal"))->text(),
                     QStringLiteral("用户名已存在"));
            QCOMPARE(find<QLineEdit>(QStringLiteral("credentials-username"))->text(),
                     QStringLiteral("dora"));
            QCOMPARE(find<QLineEdit>(QStringLiteral("credentials-password"))->text(),
                     QStringLiteral("          "));
            click(QStringLiteral("credentials-cancel"));
            QTRY_VERIFY(!find<QDialog>(QStringLiteral("credentials-dialog")));
        }
    }
    ChatClient dora(m_platform.random, m_server->origin());
    await(dora.signIn(QStringLiteral("dora"), QStringLiteral("          ")));
    QVERIFY(dora.token());
}

void AdminPagesTest::lookAlikeNamesShowCleanedWithTheirId()
{
    // Made before such names were refused: a right-to-left override and a zero-width space.
    call(QStringLiteral("/api/test/seed-accounts"),
         json {{"count", 1}, {"prefix", "ev\u202Eil\u200B"}});
    const json listed = call(QStringLiteral("/api/admin/users?q=0001&offset=0"));
    QString id;
    for (const json &user : listed.at("users")) {
        if (user.at("username") == "ev\u202Eil\u200B0001")
            id = QString::number(user.at("id").get<qint64>());
    }
    QVERIFY(!id.isEmpty());
    AdminUserPage *page = openUser(QStringLiteral("ev"));
    QVERIFY(page);
    QCOMPARE(page->appBar()->title(), QStringLiteral("evil0001"));
    const QString named = QStringLiteral("evil0001（ID ") + id + QStringLiteral("）");

    click(QStringLiteral("admin-action-revoke_sessions"));
    QTRY_VERIFY(find<QDialog>(QStringLiteral("admin-action-dialog")));
    QCOMPARE(find<QDialog>(QStringLiteral("admin-action-dialog"))->windowTitle(),
             QStringLiteral("退出全部设备 · ") + named);
    click(QStringLiteral("admin-action-cancel"));
    QTRY_VERIFY(!find<QDialog>(QStringLiteral("admin-action-dialog")));

    click(QStringLiteral("admin-action-reset_password"));
    QTRY_VERIFY(find<QDialog>(QStringLiteral("credentials-dialog")));
    QCOMPARE(find<QLabel>(QStringLiteral("credentials-account"))->text(),
             QStringLiteral("账号：") + named);
    click(QStringLiteral("credentials-cancel"));
    QTRY_VERIFY(!find<QDialog>(QStringLiteral("credentials-dialog")));
}

void AdminPagesTest::focusStaysWhereTheKeyboardIs()
{
    AdminPage *console = openConsole();
    QApplication::setActiveWindow(m_host.window.get());
    QVERIFY(QTest::qWaitForWindowActive(m_host.window.get()));
    // A search from the field leaves the focus in the field.
    search(console, QStringLiteral("bob"));
    QCOMPARE(QApplication::focusWidget(), find<QLineEdit>(QStringLiteral("admin-search")));

    QTest::mouseClick(userRows().first(), Qt::LeftButton);
    AdminUserPage *page = nullptr;
    QTRY_VERIFY((page = find<AdminUserPage>(QStringLiteral("admin-user-page"))) && !page->loading()
                && find<QWidget>(QStringLiteral("admin-user-rows")));
    // The arrow keys walk the tabs; each tab's load keeps the focus on the tab bar.
    auto *tabs = find<QTabBar>(QStringLiteral("admin-user-tabs"));
    tabs->setFocus();
    const std::pair<Qt::Key, int> steps[]
        = {{Qt::Key_Right, 1}, {Qt::Key_Right, 2}, {Qt::Key_Left, 1}, {Qt::Key_Left, 0}};
    for (const auto &[key, expected] : steps) {
        QTest::keyClick(tabs, key);
        QCOMPARE(tabs->currentIndex(), expected);
        QTRY_VERIFY(!page->loading());
        QCOMPARE(QApplication::focusWidget(), tabs);
    }
    QTRY_VERIFY(find<QWidget>(QStringLiteral("admin-user-edit")));
    // A control of the rows that a reload takes away and makes again gets the focus back.
    find<QWidget>(QStringLiteral("admin-user-edit"))->setFocus();
    runDetached(page->load(false));
    QVERIFY(page->loading());
    QTRY_VERIFY(!page->loading());
    QTRY_COMPARE(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                             : QString(),
                 QStringLiteral("admin-user-edit"));
}

void AdminPagesTest::disableSignsOutARunningClientUntilEnabled()
{
    ChatClient bob(m_platform.random, m_server->origin());
    await(bob.signIn(QStringLiteral("bob"), QStringLiteral("bob-pass-1234")));
    int signedOut = 0;
    bob.onUnauthorized = [&signedOut] {
        ++signedOut;
    };
    await(bob.request(QStringLiteral("/api/chat/session")));

    AdminUserPage *page = openUser(QStringLiteral("bob"));
    QVERIFY(page);
    QCOMPARE(page->appBar()->title(), QStringLiteral("bob"));
    for (const char *action : {"reset_password", "revoke_sessions", "disable"})
        QVERIFY(find<QPushButton>(QStringLiteral("admin-action-") + QLatin1String(action)));
    runAction(page, QStringLiteral("disable"));
    QTRY_VERIFY(find<QPushButton>(QStringLiteral("admin-action-enable")));
    QCOMPARE(find<QPushButton>(QStringLiteral("admin-action-enable"))->text(),
             QStringLiteral("恢复登录"));

    QVERIFY_THROWS_EXCEPTION(LoginRequired,
                             await(bob.request(QStringLiteral("/api/chat/session"))));
    QCOMPARE(signedOut, 1);
    ChatClient again(m_platform.random, m_server->origin());
    try {
        await(again.signIn(QStringLiteral("bob"), QStringLiteral("bob-pass-1234")));
        QFAIL("a disabled account signed in");
    } catch (const ServiceError &error) {
        QCOMPARE(error.text(), QStringLiteral("账号已停用"));
    }

    runAction(page, QStringLiteral("enable"));
    QTRY_VERIFY(find<QPushButton>(QStringLiteral("admin-action-disable")));
    await(again.signIn(QStringLiteral("bob"), QStringLiteral("bob-pass-1234")));
    QVERIFY(again.token());
}

void AdminPagesTest::administratorShowsOnlySignOutEverywhere()
{
    AdminUserPage *page = openUser(QStringLiteral("other"));
    QVERIFY(page);
    QStringList actions;
    for (QPushButton *button : m_host.window->findChildren<QPushButton *>())
        if (button->objectName().startsWith(QLatin1String("admin-action-")))
            actions << button->text();
    QCOMPARE(actions, QStringList {QStringLiteral("退出全部设备")});
}

void AdminPagesTest::preferencesKeepUnknownKeysAndUntouchedValues()
{
    ChatClient bob(m_platform.random, m_server->origin());
    await(bob.signIn(QStringLiteral("bob"), QStringLiteral("bob-pass-1234")));
    const json seeded {{"name", "小博"},      {"quietStart", 1500},           {"quietEnd", 1440},
                       {"style", "外星风格"}, {"futureKey", {{"a", {1, 2}}}}, {"memory", true}};
    const json current = await(bob.request(QStringLiteral("/api/account/settings")));
    await(bob.request(QStringLiteral("/api/account/settings"),
                      json {{"version", current.at("version")}, {"settings", seeded}}));

    AdminUserPage *page = openUser(QStringLiteral("bob"));
    QVERIFY(page);
    click(QStringLiteral("admin-user-edit"));
    QTRY_VERIFY(find<QDialog>(QStringLiteral("prefs-dialog")));
    // An odd stored value shows the usual default; 1440 shows as the day's end.
    QCOMPARE(find<QLineEdit>(QStringLiteral("prefs-quietStart"))->text(), QStringLiteral("23:00"));
    QCOMPARE(find<QLineEdit>(QStringLiteral("prefs-quietEnd"))->text(), QStringLiteral("24:00"));
    QCOMPARE(find<QComboBox>(QStringLiteral("prefs-style"))->currentText(),
             QStringLiteral("外星风格"));
    QVERIFY(find<QAbstractButton>(QStringLiteral("prefs-memory-switch"))->isChecked());

    commit(find<QLineEdit>(QStringLiteral("prefs-name")), QStringLiteral("  博博 "));
    auto *about = find<QPlainTextEdit>(QStringLiteral("prefs-about"));
    about->setFocus();
    about->insertPlainText(QStringLiteral("喜欢\n散步"));
    // Past 300 characters nothing more goes in.
    about->insertPlainText(QString(300, QLatin1Char('x')));
    QCOMPARE(about->toPlainText(), QStringLiteral("喜欢\n散步"));
    commit(find<QLineEdit>(QStringLiteral("prefs-quietEnd")), QStringLiteral("24:30"));
    click(QStringLiteral("prefs-save"));
    QCOMPARE(find<QLabel>(QStringLiteral("prefs-quietEnd-error"))->text(),
             QStringLiteral("请输入有效时间，如 08:00"));
    QVERIFY(find<QDialog>(QStringLiteral("prefs-dialog"))->isVisible());
    commit(find<QLineEdit>(QStringLiteral("prefs-quietEnd")), QStringLiteral(" 08:00 "));
    click(QStringLiteral("prefs-save"));
    QTRY_COMPARE(noticeText(), QStringLiteral("资料已保存"));

    json expected = seeded;
    expected["name"] = "博博";
    expected["about"] = "喜欢\n散步";
    expected["quietEnd"] = 480;
    QTRY_VERIFY(!page->loading());
    const json stored = await(bob.request(QStringLiteral("/api/account/settings")));
    QCOMPARE(dumped(stored.at("settings")), dumped(expected));
    // One save seeded the record, the administrator's made the next version.
    QCOMPARE(stored.at("version").get<int>(), current.at("version").get<int>() + 2);
}

void AdminPagesTest::wheelOverPreferenceDropDownsScrollsTheDialog()
{
    ChatClient bob(m_platform.random, m_server->origin());
    await(bob.signIn(QStringLiteral("bob"), QStringLiteral("bob-pass-1234")));
    const json before = await(bob.request(QStringLiteral("/api/account/settings")));

    AdminUserPage *page = openUser(QStringLiteral("bob"));
    QVERIFY(page);
    click(QStringLiteral("admin-user-edit"));
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = find<QDialog>(QStringLiteral("prefs-dialog"))));
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QList<QComboBox *> boxes = dialog->findChildren<QComboBox *>();
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(wheelChangedDropDowns(dialog), QStringList());

    // The turn goes to the form around the box.
    auto *scroll = dialog->findChild<QScrollArea *>();
    QScrollBar *bar = scroll->verticalScrollBar();
    bar->setValue(0);
    QVERIFY(bar->maximum() > 0);
    turnWheel(boxes.front(), -1);
    QVERIFY(bar->value() > 0);

    // Nothing was chosen: the save leaves the choices as they were.
    click(QStringLiteral("prefs-save"));
    QTRY_COMPARE(noticeText(), QStringLiteral("资料已保存"));
    const json after = await(bob.request(QStringLiteral("/api/account/settings")));
    for (const char *key : {"gender", "style", "length"})
        QCOMPARE(dumped(after.at("settings").value(key, json())),
                 dumped(before.at("settings").value(key, json())));
}

void AdminPagesTest::ownLimitRefusesTheSecondMessageAndInheritAllClearsIt()
{
    AdminUserPage *page = openUser(QStringLiteral("bob"));
    QVERIFY(page);
    click(QStringLiteral("admin-user-policy"));
    AdminPolicyPage *policy = nullptr;
    QTRY_VERIFY((policy = find<AdminPolicyPage>(QStringLiteral("admin-policy-page"))));
    QTRY_VERIFY(!policy->loading());
    QCOMPARE(policy->appBar()->title(), QStringLiteral("bob · 使用权限"));
    auto *limit = find<QLineEdit>(QStringLiteral("policy-limit"));
    QCOMPARE(limit->text(), QStringLiteral("0"));
    QVERIFY(!limit->isEnabled());
    QVERIFY(!find<QPushButton>(QStringLiteral("policy-save"))->isEnabled());

    click(QStringLiteral("policy-individual-switch"));
    QVERIFY(limit->isEnabled());
    commit(limit, QStringLiteral("1"));
    click(QStringLiteral("policy-save"));
    QTRY_COMPARE(noticeText(), QStringLiteral("已保存，立即生效"));
    QTRY_VERIFY(!policy->loading());
    QCOMPARE(find<ui::ListRow>(QStringLiteral("policy-effective"))->subtitleLabel()->text(),
             QStringLiteral("无需校园绑定 · 每天 1 条消息"));

    ChatClient bob(m_platform.random, m_server->origin());
    await(bob.signIn(QStringLiteral("bob"), QStringLiteral("bob-pass-1234")));
    const auto message = [](const char *id) {
        return json {{"client_message_id", id},
                     {"channel", "official"},
                     {"text", "你好"},
                     {"reply_to_message_id", nullptr},
                     {"asset_id", nullptr}};
    };
    await(bob.request(QStringLiteral("/api/chat/messages"), message("b000000000000001")));
    try {
        await(bob.request(QStringLiteral("/api/chat/messages"), message("b000000000000002")));
        QFAIL("the second message of the day went through");
    } catch (const MessageQuotaReached &refusal) {
        QCOMPARE(refusal.detail(), kQuotaUsedUp);
    }

    click(QStringLiteral("policy-inherit-all"));
    QVERIFY(!limit->isEnabled());
    click(QStringLiteral("policy-save"));
    QTRY_VERIFY(!policy->loading());
    QTRY_VERIFY(!find<QPushButton>(QStringLiteral("policy-save"))->isEnabled());
    const json id = await(m_root->request(QStringLiteral("/api/admin/users?q=bob&offset=0")))
                        .at("users")
                        .at(0)
                        .at("id");
    const json stored = call(QStringLiteral("/api/admin/users/%1/policy").arg(id.get<qint64>()));
    QCOMPARE(dumped(stored.at("settings")),
             QStringLiteral("{\"campus_binding_required\":null,\"daily_message_limit\":null}"));
    await(bob.request(QStringLiteral("/api/chat/messages"), message("b000000000000002")));

    // Leaving the policy page reloads the account page with the rule in force.
    policy->goBack();
    QTRY_VERIFY(!find<AdminPolicyPage>(QStringLiteral("admin-policy-page")));
    QTRY_VERIFY(find<ui::ListRow>(QStringLiteral("admin-user-policy")));
    QTRY_COMPARE(find<ui::ListRow>(QStringLiteral("admin-user-policy"))->subtitleLabel()->text(),
                 QStringLiteral("可以聊天 · 每日 1000 条 · 今天已用 2 条"));
}

void AdminPagesTest::publicRegistrationReachesFreshClients()
{
    openConsole();
    click(QStringLiteral("admin-policy"));
    AdminPolicyPage *policy = nullptr;
    QTRY_VERIFY((policy = find<AdminPolicyPage>(QStringLiteral("admin-policy-page"))));
    QTRY_VERIFY(!policy->loading());
    QCOMPARE(find<QLabel>(QStringLiteral("policy-registration-note"))->text(),
             QStringLiteral("仅管理员创建账号；注册、重发邮件与邮件激活暂停。"));
    QCOMPARE(find<ui::ListRow>(QStringLiteral("policy-mail"))->subtitleLabel()->text(),
             QStringLiteral("邮件服务尚未配置，公开注册不能使用"));
    click(QStringLiteral("policy-registration-switch"));
    QCOMPARE(find<QLabel>(QStringLiteral("policy-registration-note"))->text(),
             QStringLiteral("用户可以用邮箱注册；已发出的验证链接可以激活账号。"));
    click(QStringLiteral("policy-save"));
    QTRY_COMPARE(noticeText(), QStringLiteral("已保存，立即生效"));
    QTRY_VERIFY(!policy->loading());
    QVERIFY(find<QLabel>(QStringLiteral("policy-updated"))
                ->text()
                .startsWith(QStringLiteral("最近保存：")));
    QVERIFY(
        find<QLabel>(QStringLiteral("policy-updated"))->text().endsWith(QStringLiteral(" · root")));

    ChatClient fresh(m_platform.random, m_server->origin());
    const json options = await(fresh.request(QStringLiteral("/api/auth/options")));
    QCOMPARE(options.at("registration_enabled").get<bool>(), true);
}

QTEST_MAIN(AdminPagesTest)
#include "admin_pages_test.moc"
