/*
 * Drives a real SettingsPage with mouse, key and input method events, then checks both what the
 * screen shows and what the devserver stored. init() gives each test a new platform and a new
 * server; a test may seed() the account's record, then open() builds a session, a window and a
 * navigator and waits for the page to load. The page's client and m_control share one token, so
 * m_control can play another device and read back the record. Each accepted write raises the
 * record's version by one, which is how tests tell whether something was saved. m_page turns null
 * once the page is deleted, and tests wait for that as the sign of leaving.
 */
#include "await.h"
#include "campus/campus_account.h"
#include "campus/class_timetable.h"
#include "campus/tqu_session.h"
#include "desktop/windows_exit.h"
#include "devserver_process.h"
#include "fake_notification_server.h"
#include "memory_platform.h"
#include "service/beta_diagnostics.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "session/notifications_part.h"
#include "session/session.h"
#include "settings/color_swatch.h"
#include "settings/quiet_hours_range.h"
#include "settings/settings_page.h"
#include "settings/text_limit.h"
#include "ui/announcer.h"
#include "ui/app_theme.h"
#include "ui/licenses.h"
#include "ui/navigation_rail.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/switch_row.h"
#include "version/version.h"
#include "wheel.h"

#include <QAccessible>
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

// Searches the whole subtree, pages not on view included, and returns null when nothing has that
// name and type. A result says nothing about visibility; shown() does.
template<typename T> T *find(QObject *root, const QString &name)
{
    return root->findChild<T *>(name);
}

// Asks whether the widget would be on view if its window were, so the answer does not hang on the
// window's own state. A null widget counts as not shown.
bool shown(QWidget *widget)
{
    return widget && widget->isVisibleTo(widget->window());
}

// Does nothing; co_return is what makes it a coroutine, so whoever awaits it gets a task that
// simply completes.
QCoro::Task<void> noSignOut()
{
    co_return;
}

// Text as an input method commits it: how Chinese reaches a field.
void commit(QWidget *field, const QString &text)
{
    // The text goes in at the cursor. On a field holding 戊 with the cursor at its end, committing
    // 己 gives 戊己, which darkSwitchDuringASave relies on.
    field->setFocus();
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(field, &event);
}

// Compact text with the keys in the order they are held, so comparing two dumps also compares key
// order.
QString dumped(const json &value)
{
    return QString::fromStdString(value.dump());
}

// The notice after a save that met a newer version: the edits are merged into the other record and
// wait for a second save.
const QString kMerged = QStringLiteral("设置已在其他设备更新，已合并你的修改，请再保存一次");

} // namespace

// The settings screen against the real devserver.
class SettingsPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void limitEdit_data();
    void limitEdit();
    void typingStopsAtTheLimit();
    void refusedInputLeavesNothingUnsaved_data();
    void refusedInputLeavesNothingUnsaved();
    void trimmedNameRoundTrip();
    void concurrentSaveKeepsTheEdits();
    void darkSwitchAfterAnotherDeviceSaved();
    void quietHours_data();
    void quietHours();
    void mistypedRecordLocksOnlyItsPages();
    void networkPageWorksWithoutTheService();
    void leavingWithUnsavedEdits_data();
    void leavingWithUnsavedEdits();
    void railFromEightHundredPixels_data();
    void railFromEightHundredPixels();
    void saveBarOnlyOnEditingPages();
    void untouchedValuesGoBackAsTheyWere();
    void darkSwitchDuringASave();
    void helpRunsOnceTheScreenHasGone();
    void testNotification_data();
    void testNotification();
    void closeBehaviorIsStoredAndAFailedWriteKeepsTheOld();
    void wheelOverDropDownsScrollsThePage();
    void closingTheWindowAsksAboutUnsavedEdits();
    void themeColor();
    void passwordChange_data();
    void passwordChange();
    void developmentAccountCannotChangeThePassword();
    void administratorsFindTheirConsole();
    void aboutPageShowsVersionAndLicences();
    void notificationChoices_data();
    void notificationChoices();

private:
    // Replaces the running server and renews m_control and m_token. A test that needs other
    // arguments calls it before open(), which reads both the origin and the token.
    void startServer(const QStringList &extra = {});
    json call(const QString &path, std::optional<json> body = std::nullopt);
    // The stored record and its version.
    json stored();
    // Asks the service each time. An account nobody has written to stands at 0; a seed and a save
    // each add one.
    int storedVersion() { return stored().at("version").get<int>(); }
    // Stores `settings` as the account's record, as another device would, checked or not.
    void seed(const json &settings);
    // Opens the screen on a navigator in a window `width` px wide and waits for its load.
    SettingsPage *open(int width = 1000);
    // The index is the same for the rail and the tabs.
    void choosePage(int index);
    void clickSave();
    QString noticeText() const;

    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_platform;
    QString m_token;
    // Signed in as alice outside the page: it seeds and reads the record and asks for outages.
    std::unique_ptr<ChatClient> m_control;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<QWidget> m_window;
    // A child of m_window and deleted with it; open() makes a new one.
    ui::Navigator *m_navigator = nullptr;
    // A QPointer because leaving deletes the page while the test still holds it; check it before
    // use after anything that may close the screen.
    QPointer<SettingsPage> m_page;
    // Each value the page handed to setDark, in order. The handover only records it; no theme
    // changes here.
    QList<bool> m_darkSet;
    // How many times help ran, and whether the screen had closed by then.
    int m_helpRuns = 0;
    bool m_helpAfterClose = false;
};

void SettingsPageTest::initTestCase()
{
    // Long enough that no notice expires before a QTRY check reads it. A test that shortens this
    // has to put 60 s back, as it is set only once for the whole run.
    ui::setNoticeDuration(60s);
}

void SettingsPageTest::startServer(const QStringList &extra)
{
    // The old client talks to the server about to be replaced, so it goes first.
    m_control.reset();
    // The account and password given here are the ones signIn() uses below; extra arguments follow
    // the fixed ones.
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                     QStringLiteral("alice:alice-pass-1"), QStringLiteral("--diagnostics"),
                     QStringLiteral("alice"), QStringLiteral("--no-companion")}
        + extra);
    // On failure this returns from startServer() only. Called from init(), that is enough: Qt Test
    // then skips the test function.
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    await(m_control->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
    // Kept so that open() can make a signed-in client without signing in again.
    m_token = *m_control->token();
}

void SettingsPageTest::init()
{
    // Comes first, since the two stores below and startServer() take their parts from it. The
    // stores are single instances that outlive a test, so they must be pointed at each new
    // platform's preferences or they would go on using the previous test's.
    m_platform = MemoryPlatform();
    AppThemeStore::instance().setPreferences(m_platform.preferences);
    WindowsCloseBehaviorStore::instance().setPreferences(m_platform.preferences);
    startServer();
    m_darkSet.clear();
    m_helpRuns = 0;
    m_helpAfterClose = false;
}

void SettingsPageTest::cleanup()
{
    // The window goes first because it holds the page, and the page was built on a reference to
    // the session. The server goes last of the four, after the clients that talk to it.
    m_window.reset();
    m_session.reset();
    m_control.reset();
    m_server.reset();
    drain();
}

json SettingsPageTest::call(const QString &path, std::optional<json> body)
{
    return await(m_control->request(path, std::move(body)));
}

json SettingsPageTest::stored()
{
    return call(QStringLiteral("/api/account/settings"));
}

void SettingsPageTest::seed(const json &settings)
{
    // The record is stored exactly as given, with no defaults filled in: after seeding name and
    // dark, darkSwitchAfterAnotherDeviceSaved reads back those two keys only.
    call(QStringLiteral("/api/test/settings"), json {{"settings", settings}});
}

SettingsPage *SettingsPageTest::open(int width)
{
    // The page gets a client of its own, so its idea of the record's version is separate from what
    // m_control does.
    auto *client = new ChatClient(m_platform.random, m_server->origin());
    client->restoreSignIn(m_token);
    // Keep these below the 3 s outage that leavingWithUnsavedEdits asks for, or the save there
    // would outlast the outage instead of failing.
    client->setTimeLimits({2000ms, 2000ms, 300ms});
    m_session = std::make_unique<Session>(m_platform.platform(), client);
    m_window = std::make_unique<QWidget>();
    m_window->resize(width, 800);
    auto *layout = new QVBoxLayout(m_window.get());
    // Without margins the page is exactly as wide as the window, which the 799 and 800 px rows
    // depend on.
    layout->setContentsMargins(0, 0, 0, 0);
    m_navigator = new ui::Navigator(m_window.get());
    layout->addWidget(m_navigator);
    // An empty page under the settings, so that leaving them has somewhere to go back to.
    m_navigator->setRoot(new QWidget);
    SettingsHandover handover;
    handover.signOut = &noSignOut;
    handover.setDark = [this](bool dark) {
        m_darkSet << dark;
    };
    // Notes whether the page was already gone or closed at the moment help ran;
    // helpRunsOnceTheScreenHasGone checks it.
    handover.help = [this] {
        ++m_helpRuns;
        m_helpAfterClose = !m_page || m_page->isClosed();
    };
    m_page = new SettingsPage(*m_session, std::move(handover));
    // Run detached so that open() can go on to show the window and wait for the load.
    runDetached(m_navigator->push(m_page));
    m_window->show();
    // Only warns, since QVERIFY cannot be used in a function that returns a value; the test's own
    // checks then fail. A load that ends in an error also ends the wait, as when
    // networkPageWorksWithoutTheService opens with the server stopped.
    if (!QTest::qWaitFor([this] { return !m_page->loading(); }, 10000))
        qWarning("the settings did not load");
    return m_page;
}

void SettingsPageTest::choosePage(int index)
{
    // Clicks whichever of the two is in use at this width: rail buttons on a wide page, tabs on a
    // narrow one.
    if (m_page->wide()) {
        QTest::mouseClick(find<ui::NavigationRail>(m_page, "settings-rail")->button(index),
                          Qt::LeftButton);
        return;
    }
    auto *tabs = find<QTabBar>(m_page, "settings-tabs");
    // QTabBar has no widget for a tab, so the click goes to the middle of the tab's rectangle.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
}

void SettingsPageTest::clickSave()
{
    QTest::mouseClick(find<QPushButton>(m_page, "settings-save"), Qt::LeftButton);
}

QString SettingsPageTest::noticeText() const
{
    // Looks in the window, since notices are not part of the page. With no notice up the result is
    // empty, so comparing with QString() means "no notice".
    auto *label = find<QLabel>(m_window.get(), "notice-text");
    return label ? label->text() : QString();
}

// Each row is an edit from `before` to `after` and the text that may stay. The limit counts
// characters, not UTF-16 units, and the ceiling is the larger of the limit and the length the text
// already had.
void SettingsPageTest::limitEdit_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("kept");

    const QString full = QString(24, QLatin1Char('a'));
    const QString smile = QStringLiteral("😀");
    QTest::newRow("within") << "ab"
                            << "abc" << 3 << "abc";
    QTest::newRow("typed past the end") << full << full + "b" << 24 << full;
    // Seven characters against six: the one too many is taken from the end of the inserted XYZ,
    // and the aa behind it stays.
    QTest::newRow("pasted in the middle, cut to fit") << "aaaa"
                                                      << "aaXYZaa" << 6 << "aaXYaa";
    QTest::newRow("a pair counts once")
        << QString(23, QLatin1Char('a')) << QString(23, QLatin1Char('a')) + smile << 24
        << QString(23, QLatin1Char('a')) + smile;
    // 23 letters and two emoji make 25 characters, so the second emoji goes as a whole. Cutting by
    // UTF-16 units would leave half of a pair.
    QTest::newRow("a pair is never split")
        << QString(23, QLatin1Char('a')) << QString(23, QLatin1Char('a')) + smile + smile << 24
        << QString(23, QLatin1Char('a')) + smile;
    QTest::newRow("a stored text past the limit is kept") << "abcdef"
                                                          << "abcdef" << 3 << "abcdef";
    QTest::newRow("and may shrink") << "abcdef"
                                    << "abcde" << 3 << "abcde";
    // Six characters are already past the limit of 3, so six is the ceiling; the X would make
    // seven and is dropped.
    QTest::newRow("but not grow") << "abcdef"
                                  << "abcXdef" << 3 << "abcdef";
    QTest::newRow("a replacement keeps its length") << "abcdef"
                                                    << "aXYZef" << 3 << "aXYZef";
    // XYZW replaces bcd, which would make seven characters. The ceiling is again six, so W goes
    // and ef is untouched.
    QTest::newRow("a longer replacement is cut to it") << "abcdef"
                                                       << "aXYZWef" << 3 << "aXYZef";
}

void SettingsPageTest::limitEdit()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, limit);
    QFETCH(QString, kept);
    // The qualification is needed: inside the class the plain name means this test method.
    QCOMPARE(zhixiu::limitEdit(before, after, limit).text, kept);
}

void SettingsPageTest::typingStopsAtTheLimit()
{
    open();
    choosePage(1);
    auto *name = find<QLineEdit>(m_page, "settings-name");
    // 23 characters leave room for just one more under the limit of 24.
    commit(name, QString(23, QChar(0x5C91)));
    // A composition in progress is the input method's; only what it commits is cut.
    QInputMethodEvent preedit(QStringLiteral("zhongwen"), {});
    QApplication::sendEvent(name, &preedit);
    // text() leaves out a composition in progress, so the eight letters neither appear nor count.
    QCOMPARE(name->text(), QString(23, QChar(0x5C91)));
    // Two characters come in with one place free: 中 stays and 文 is cut.
    commit(name, QStringLiteral("中文"));
    QCOMPARE(name->text(), QString(23, QChar(0x5C91)) + QStringLiteral("中"));
    QCOMPARE(find<QLabel>(m_page, "settings-name-count")->text(), QStringLiteral("24/24"));

    auto *about = find<QPlainTextEdit>(m_page, "settings-about");
    about->setFocus();
    // The first emoji is character 300 and the second is cut. The counter reads 300 although the
    // text is 301 UTF-16 units long.
    about->insertPlainText(QString(299, QLatin1Char('x')) + QStringLiteral("😀😀"));
    QCOMPARE(about->toPlainText(), QString(299, QLatin1Char('x')) + QStringLiteral("😀"));
    QCOMPARE(find<QLabel>(m_page, "settings-about-count")->text(), QStringLiteral("300/300"));
}

void SettingsPageTest::refusedInputLeavesNothingUnsaved_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("stored");

    QTest::newRow("name at the limit") << "name"
                                       << "settings-name" << QString(24, QChar(0x5C91));
    // Thirty characters are over the 24 allowed. Loading must neither shorten such a name nor
    // count it as an edit.
    QTest::newRow("name past the limit") << "name"
                                         << "settings-name" << QString(30, u'a');
    QTest::newRow("about at the limit") << "about"
                                        << "settings-about" << QString(300, u'x');
}

void SettingsPageTest::refusedInputLeavesNothingUnsaved()
{
    QFETCH(QString, key);
    QFETCH(QString, field);
    // This local hides the member function stored() for the rest of the test.
    QFETCH(QString, stored);
    seed(json {{key.toStdString(), stored.toStdString()}});
    open();
    choosePage(1);
    auto *editor = find<QWidget>(m_page, field);
    editor->setFocus();
    // Moves to the end so that the Backspace below has something to delete; a text edit may start
    // with its cursor before the text.
    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(editor, Qt::Key_A);
    commit(editor, QStringLiteral("中"));
    // The two kinds of field keep their text under different property names.
    QCOMPARE(editor->property(qobject_cast<QLineEdit *>(editor) ? "text" : "plainText").toString(),
             stored);
    QVERIFY(!m_page->unsaved());
    QVERIFY(!find<QPushButton>(m_page, "settings-save")->isEnabled());
    // A key that does go in still counts.
    QTest::keyClick(editor, Qt::Key_Backspace);
    QVERIFY(m_page->unsaved());
}

void SettingsPageTest::trimmedNameRoundTrip()
{
    open();
    choosePage(1);
    QVERIFY(!find<QPushButton>(m_page, "settings-save")->isEnabled());
    auto *name = find<QLineEdit>(m_page, "settings-name");
    // The blanks around the name are there to be trimmed on saving. The field itself keeps them,
    // which matters for the second save.
    commit(name, QStringLiteral("  小岫 "));
    QCOMPARE(find<QLabel>(m_page, "settings-unsaved")->text(), QStringLiteral("未保存"));
    clickSave();
    QTRY_COMPARE(noticeText(), QStringLiteral("已保存"));
    QVERIFY(!m_page->unsaved());
    QCOMPARE(find<QLabel>(m_page, "settings-unsaved")->text(), QString());

    const json answer = stored();
    QCOMPARE(answer.at("version").get<int>(), 1);
    // One save writes the whole record: the name just typed and the defaults for everything else.
    // Times are minutes of the day, so 1380 is 23:00 and 480 is 08:00.
    const json expected = json::parse(R"({"name":"小岫","about":"","instructions":"",
        "gender":"不愿透露","style":"自然随性","length":"简短一点","memory":true,
        "proactive":true,"quiet":false,"quietStart":1380,"quietEnd":480,
        "timezone":"Asia/Shanghai","dark":false})");
    QCOMPARE(dumped(answer.at("settings")), dumped(expected));

    // A second save names the version the first one got. What is typed while it is on its way
    // is not in it and stays unsaved.
    commit(name, QStringLiteral("儿"));
    clickSave();
    // The save is under way as soon as the click returns, so the next commit surely lands during
    // it.
    QVERIFY(m_page->saving());
    commit(name, QStringLiteral("呀"));
    QTRY_COMPARE(storedVersion(), 2);
    QTRY_VERIFY(!m_page->saving());
    QVERIFY(m_page->unsaved());
    QCOMPARE(find<QLabel>(m_page, "settings-unsaved")->text(), QStringLiteral("未保存"));
    // Opening again drops the unsaved 呀 and shows what was stored. The field held the first name
    // with its trailing blank when 儿 was added, so trimming leaves 小岫 儿 with the blank now in the
    // middle.
    open();
    QCOMPARE(find<QLineEdit>(m_page, "settings-name")->text(), QStringLiteral("小岫 儿"));
}

void SettingsPageTest::concurrentSaveKeepsTheEdits()
{
    open();
    choosePage(1);
    commit(find<QLineEdit>(m_page, "settings-name"), QStringLiteral("甲"));
    // The page loaded version 0 and this makes version 1, so the save below is refused. The name
    // was edited here and the style was not, so the merge keeps 甲 and takes 温柔陪伴 from the other
    // record.
    seed(json {{"name", "乙"}, {"style", "温柔陪伴"}, {"kept", 1}});
    clickSave();
    QTRY_COMPARE(noticeText(), kMerged);
    QTRY_VERIFY(!m_page->saving());
    QVERIFY(m_page->unsaved());
    QCOMPARE(find<QLabel>(m_page, "settings-unsaved")->text(), QStringLiteral("未保存"));
    QCOMPARE(find<QLineEdit>(m_page, "settings-name")->text(), QStringLiteral("甲"));
    QCOMPARE(m_page->form().style, QStringLiteral("温柔陪伴"));
    QVERIFY(find<QPushButton>(m_page, "settings-save")->isEnabled());
    // The refused save wrote nothing: the service still has the other device's name until the user
    // saves again.
    QCOMPARE(dumped(stored().at("settings").at("name")), QStringLiteral("\"乙\""));

    // "保存并退出" meets another refusal, merges again and stays; the next one leaves.
    seed(json {{"name", "丙"}, {"style", "温柔陪伴"}, {"length", "多聊一点"}, {"kept", 1}});
    for (const bool leaves : {false, true}) {
        // Closes the notice from the previous refusal, so the wait below can only be met by a new
        // one.
        QTest::mouseClick(find<QToolButton>(m_window.get(), "notice-close"), Qt::LeftButton);
        runDetached(m_page->exitSettings());
        QDialog *dialog = nullptr;
        // QTRY_VERIFY evaluates its expression again and again, so the dialog is looked up afresh
        // until it exists and is on view.
        QTRY_VERIFY((dialog = find<QDialog>(m_page, "exit-dialog")) && dialog->isVisible());
        QTest::mouseClick(find<QPushButton>(dialog, "exit-save"), Qt::LeftButton);
        if (leaves)
            break;
        QTRY_COMPARE(noticeText(), kMerged);
        QTRY_VERIFY(!m_page->saving());
        QVERIFY(m_page->unsaved());
        QCOMPARE(m_page->form().length, QStringLiteral("多聊一点"));
    }
    QTRY_VERIFY(!m_page);
    const json saved = stored().at("settings");
    QCOMPARE(dumped(saved.at("name")), QStringLiteral("\"甲\""));
    QCOMPARE(dumped(saved.at("style")), QStringLiteral("\"温柔陪伴\""));
    QCOMPARE(dumped(saved.at("length")), QStringLiteral("\"多聊一点\""));
    // The form knows no such key; it has to survive both merges and the final save.
    QCOMPARE(dumped(saved.at("kept")), QStringLiteral("1"));
}

void SettingsPageTest::darkSwitchAfterAnotherDeviceSaved()
{
    open();
    // Seeded after loading, so the page still holds version 0 while the service has 1.
    seed(json {{"name", "乙"}, {"dark", false}});
    choosePage(4);
    QTest::mouseClick(find<ui::SwitchRow>(m_page, "settings-dark")->toggle(), Qt::LeftButton);
    // The seed made version 1 and the switch makes 2. The page catches up with the newer record
    // without a notice, and only `dark` differs afterwards: 乙 stays and no defaults are added.
    QTRY_COMPARE(storedVersion(), 2);
    QTRY_VERIFY(!m_page->saving());
    QCOMPARE(dumped(stored().at("settings")), QStringLiteral(R"({"name":"乙","dark":true})"));
    QVERIFY(!m_page->unsaved());
    QCOMPARE(noticeText(), QString());
}

void SettingsPageTest::quietHours_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("saves");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");

    QTest::newRow("same start and end")
        << R"({"quiet":true,"quietStart":480,"quietEnd":480})" << false << 480 << 480;
    // 1440 and 0 are the same time of day, so this span is empty and refused just like 480 to 480.
    QTest::newRow("same modulo the day")
        << R"({"quiet":true,"quietStart":1440,"quietEnd":0})" << false << 1440 << 0;
    // Also equal modulo the day, yet accepted: from 0 up to 1440 is a full day. The order of the
    // two values decides.
    QTest::newRow("the whole day")
        << R"({"quiet":true,"quietStart":0,"quietEnd":1440})" << true << 0 << 1440;
    // Equal times matter only while quiet hours are on.
    QTest::newRow("off saves anything")
        << R"({"quiet":false,"quietStart":600,"quietEnd":600})" << true << 600 << 600;
    QTest::newRow("over midnight")
        << R"({"quiet":true,"quietStart":1380,"quietEnd":420})" << true << 1380 << 420;
    QTest::newRow("absent keeps the defaults") << R"({"quiet":true})" << true << 1380 << 480;
    // Times run from 0 to 1440 inclusive, so 1441 is already out and both fall back to 1380 and
    // 480.
    QTest::newRow("past the day keeps the default")
        << R"({"quiet":true,"quietStart":1500,"quietEnd":1441})" << true << 1380 << 480;
    QTest::newRow("negative keeps the default")
        << R"({"quiet":true,"quietStart":-5,"quietEnd":-1})" << true << 1380 << 480;
    QTest::newRow("text keeps the default")
        << R"({"quiet":true,"quietStart":"23:00","quietEnd":"08:00"})" << true << 1380 << 480;
    // Each value is judged by itself: 600.5 is not whole and becomes 1380, while 1440 is valid and
    // stays.
    QTest::newRow("fraction keeps the default")
        << R"({"quiet":true,"quietStart":600.5,"quietEnd":1440})" << true << 1380 << 1440;
}

void SettingsPageTest::quietHours()
{
    QFETCH(QString, record);
    QFETCH(bool, saves);
    QFETCH(int, start);
    QFETCH(int, end);
    seed(json::parse(record.toStdString()));
    open();
    QCOMPARE(m_page->form().quietStart, start);
    QCOMPARE(m_page->form().quietEnd, end);
    choosePage(2);
    // An end below the start falls on the next day, as with 1380 to 420. Equal times do not count
    // as crossing midnight.
    const QString endLabel
        = end < start ? QStringLiteral("结束时间（次日）") : QStringLiteral("结束时间");
    QVERIFY(find<QWidget>(m_page, "settings-quiet-end")->findChild<QLabel *>());
    bool labelled = false;
    // Looks through all labels of the field, so the check does not depend on which of them carries
    // the caption.
    for (QLabel *label : find<QWidget>(m_page, "settings-quiet-end")->findChildren<QLabel *>())
        labelled = labelled || label->text() == endLabel;
    QVERIFY(labelled);
    auto *range = find<QuietHoursRange>(m_page, "quiet-hours-range");
    QCOMPARE(range->start(), start);
    QCOMPARE(range->end(), end);
    QCOMPARE(range->isEnabled(), m_page->form().quiet);

    // Any edit makes the record savable; the proactive switch is one.
    QTest::mouseClick(find<ui::SwitchRow>(m_page, "settings-proactive")->toggle(), Qt::LeftButton);
    QVERIFY(m_page->unsaved());
    clickSave();
    if (!saves) {
        QTRY_COMPARE(noticeText(), QStringLiteral("开始和结束时间需要不同"));
        QVERIFY(m_page->unsaved());
        // Still the seed's version: the refusal happened without a write.
        QCOMPARE(storedVersion(), 1);
        return;
    }
    QTRY_COMPARE(storedVersion(), 2);
    const json saved = stored().at("settings");
    QCOMPARE(saved.at("quietStart").get<int>(), start);
    QCOMPARE(saved.at("quietEnd").get<int>(), end);
    QCOMPARE(dumped(saved.at("proactive")), QStringLiteral("false"));
}

void SettingsPageTest::mistypedRecordLocksOnlyItsPages()
{
    // A text where a switch belongs: the record cannot be edited safely.
    seed(json {{"memory", "yes"}});
    open();
    QVERIFY(!shown(find<QLabel>(m_page, "settings-load-error")));
    QVERIFY(shown(find<QWidget>(m_page, "settings-page-0")));
    QCOMPARE(find<QLabel>(m_page, "settings-account")->text(), QStringLiteral("alice"));
    QVERIFY(shown(find<QWidget>(m_page, "sign-out")));
    QVERIFY(find<QWidget>(m_page, "sign-out")->isEnabled());
    // These three pages edit the record, so each shows the error in place of its content and has
    // no save bar. The account page above and pages 4 to 7 below stay usable.
    for (const int page : {1, 2, 3}) {
        choosePage(page);
        QVERIFY(shown(find<QLabel>(m_page, "settings-record-error")));
        QCOMPARE(find<QLabel>(m_page, "settings-record-error")->text(),
                 QStringLiteral("设置加载失败"));
        QVERIFY(!shown(find<QWidget>(m_page, QStringLiteral("settings-page-%1").arg(page))));
        QVERIFY(!shown(find<QWidget>(m_page, "settings-save-bar")));
    }
    for (const int page : {4, 5, 6, 7}) {
        choosePage(page);
        QVERIFY(shown(find<QWidget>(m_page, QStringLiteral("settings-page-%1").arg(page))));
        QVERIFY(!shown(find<QLabel>(m_page, "settings-record-error")));
    }
    // Nothing was edited: leaving asks nothing.
    QVERIFY(!m_page->unsaved());

    seed(json {{"memory", false}});
    choosePage(2);
    QTest::mouseClick(find<QPushButton>(m_page, "settings-record-retry"), Qt::LeftButton);
    QTRY_VERIFY(shown(find<QWidget>(m_page, "settings-page-2")));
    QVERIFY(!shown(find<QLabel>(m_page, "settings-record-error")));
    // The default is true, so false can only come from the record that the retry loaded.
    QVERIFY(!m_page->form().memory);
}

void SettingsPageTest::networkPageWorksWithoutTheService()
{
    // Stopped before opening, so the load itself fails. The error then belongs to page 0 and must
    // not cover the network page.
    m_server->stop();
    open();
    QVERIFY(shown(find<QLabel>(m_page, "settings-load-error")));
    choosePage(5);
    QVERIFY(shown(find<QWidget>(m_page, "network-proxy-mode")));
    QVERIFY(shown(find<QWidget>(m_page, "network-test")));
    QVERIFY(!shown(find<QLabel>(m_page, "settings-load-error")));
    choosePage(0);
    QVERIFY(shown(find<QLabel>(m_page, "settings-load-error")));
}

void SettingsPageTest::leavingWithUnsavedEdits_data()
{
    // `version` is what the service holds afterwards: 0 when nothing was saved, 1 after the one
    // save.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("outage");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("version");

    QTest::newRow("keep editing") << "exit-stay" << false << false << 0;
    QTest::newRow("discard") << "exit-discard" << false << true << 0;
    QTest::newRow("save and leave") << "exit-save" << false << true << 1;
    QTest::newRow("save during an outage") << "exit-save" << true << false << 0;
}

void SettingsPageTest::leavingWithUnsavedEdits()
{
    QFETCH(QString, answer);
    QFETCH(bool, outage);
    QFETCH(bool, closes);
    QFETCH(int, version);
    open();
    choosePage(1);
    commit(find<QLineEdit>(m_page, "settings-name"), QStringLiteral("丙"));

    QTest::keyClick(m_page, Qt::Key_Escape);
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = find<QDialog>(m_page, "exit-dialog")) && dialog->isVisible());
    // A second back press while the question is open asks nothing more.
    QTest::keyClick(m_page, Qt::Key_Escape);
    QCOMPARE(m_page->findChildren<QDialog *>().size(), 1);
    // Longer than the client's time limit, so the save fails rather than waits.
    if (outage)
        call(QStringLiteral("/api/test/outage"), json {{"seconds", 3}});
    QTest::mouseClick(find<QPushButton>(dialog, answer), Qt::LeftButton);

    if (closes) {
        QTRY_VERIFY(!m_page);
    } else {
        // Waits until the save is over and the dialog gone. The `!m_page` part comes first so that
        // a page that closed by mistake ends the wait instead of being dereferenced; the QVERIFY
        // below then reports it.
        QTRY_VERIFY(!m_page || (!m_page->saving() && !find<QDialog>(m_page, "exit-dialog")));
        QVERIFY(m_page);
        QVERIFY(shown(m_page));
        QVERIFY(m_page->unsaved());
        QCOMPARE(find<QLineEdit>(m_page, "settings-name")->text(), QStringLiteral("丙"));
        if (outage)
            QVERIFY(!noticeText().isEmpty());
    }
    QCOMPARE(storedVersion(), version);
}

void SettingsPageTest::railFromEightHundredPixels_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("rail");
    QTest::newRow("799") << 799 << false;
    QTest::newRow("800") << 800 << true;
}

void SettingsPageTest::railFromEightHundredPixels()
{
    QFETCH(int, width);
    QFETCH(bool, rail);
    open(width);
    // Makes sure the window got the width asked for; otherwise the 799 and 800 rows would test
    // something else.
    QCOMPARE(m_page->width(), width);
    QCOMPARE(shown(find<QWidget>(m_page, "settings-rail")), rail);
    QCOMPARE(shown(find<QWidget>(m_page, "settings-tabs")), !rail);
    // Either way leads to the same pages.
    choosePage(3);
    QCOMPARE(m_page->pageIndex(), 3);
    QVERIFY(shown(find<QWidget>(m_page, "settings-memory")));
}

void SettingsPageTest::saveBarOnlyOnEditingPages()
{
    open();
    // Recording has to be on before the first page is chosen, or the visits would be missing from
    // the entries.
    await(m_session->client().diagnostics()->start());
    QList<int> visited;
    // The screen opens on page 0, so 0 comes last, where choosing it is a real change.
    for (int page : {1, 2, 3, 4, 5, 6, 7, 0}) {
        choosePage(page);
        visited << page;
        QCOMPARE(m_page->pageIndex(), page);
        const bool editing = page >= 1 && page <= 3;
        QCOMPARE(shown(find<QWidget>(m_page, "settings-save-bar")), editing);
        QCOMPARE(shown(find<QWidget>(m_page, "settings-page-title")), page != 6);
        // The campus page is the campus section, made for the signed-in account.
        QCOMPARE(shown(find<QWidget>(m_page, "campus-settings")), page == 6);
        if (editing)
            QVERIFY(!find<QPushButton>(m_page, "settings-save")->isEnabled());
    }

    // Sends what has been collected, so that the entries read next include the last visit.
    await(m_session->client().diagnostics()->flush());
    QList<int> recorded;
    const json entries = call(QStringLiteral("/api/diagnostics/entries")).at("entries");
    for (const json &entry : entries) {
        const json &data = entry.at("data");
        // Other events may be among the entries. For this one `count` carries the page index, so
        // the recorded list has to equal the visits in order.
        if (data.value("event", "") == "settings_tab")
            recorded << data.at("count").get<int>();
    }
    QCOMPARE(recorded, visited);
}

void SettingsPageTest::untouchedValuesGoBackAsTheyWere()
{
    // Two keys the form does not know, one on each side of known ones, plus a style and a gender
    // chosen to test how unusual stored values are shown and saved.
    seed(json::parse(R"({"service_note":{"level":2},"style":"毒舌吐槽","gender":"不被定义",
        "name":"丁","added_by_admin":[1,2]})"));
    open();
    choosePage(2);
    auto *style = find<QWidget>(m_page, "settings-page-2")->findChild<QComboBox *>();
    QCOMPARE(style->currentText(), QStringLiteral("毒舌吐槽"));
    QCOMPARE(style->count(), 5);
    choosePage(1);
    auto *gender = find<QWidget>(m_page, "settings-page-1")->findChild<QComboBox *>();
    // The stored 不被定义 is shown as 非二元性别 and is also saved that way below. The conversion alone is
    // not an unsaved edit.
    QCOMPARE(gender->currentText(), QStringLiteral("非二元性别"));
    QCOMPARE(gender->count(), 4);
    // Choosing what is already chosen changes nothing.
    gender->activated(gender->currentIndex());
    QVERIFY(!m_page->unsaved());

    choosePage(3);
    QTest::mouseClick(find<ui::SwitchRow>(m_page, "settings-memory")->toggle(), Qt::LeftButton);
    clickSave();
    QTRY_COMPARE(storedVersion(), 2);
    const json saved = stored().at("settings");
    QStringList keys;
    for (const auto &item : saved.items())
        keys << QString::fromStdString(item.key());
    // The 13 keys the form knows come first in a fixed order, then the unknown ones in the order
    // they had.
    QCOMPARE(keys,
             QStringList({"name", "about", "instructions", "gender", "style", "length", "memory",
                          "proactive", "quiet", "quietStart", "quietEnd", "timezone", "dark",
                          "service_note", "added_by_admin"}));
    QCOMPARE(dumped(saved.at("style")), QStringLiteral("\"毒舌吐槽\""));
    QCOMPARE(dumped(saved.at("gender")), QStringLiteral("\"非二元性别\""));
    QCOMPARE(dumped(saved.at("memory")), QStringLiteral("false"));
    QCOMPARE(dumped(saved.at("service_note")), QStringLiteral(R"({"level":2})"));
    QCOMPARE(dumped(saved.at("added_by_admin")), QStringLiteral("[1,2]"));
}

void SettingsPageTest::darkSwitchDuringASave()
{
    // This is version 1; the two appearance saves below make 2 and 3.
    seed(json::parse(R"({"name":"戊","dark":false,"kept":true})"));
    open();
    choosePage(1);
    commit(find<QLineEdit>(m_page, "settings-name"), QStringLiteral("己"));
    choosePage(4);
    auto *dark = find<ui::SwitchRow>(m_page, "settings-dark")->toggle();
    QTest::mouseClick(dark, Qt::LeftButton);
    QVERIFY(m_page->saving());
    // Switched back while the first appearance save is still on its way.
    QTest::mouseClick(dark, Qt::LeftButton);
    // Both values were applied at the click, without waiting for the first save to end.
    QCOMPARE(m_darkSet, QList<bool>({true, false}));

    QTRY_COMPARE(storedVersion(), 3);
    QTRY_VERIFY(!m_page->saving());
    const json saved = stored().at("settings");
    // The name is still 戊 although the field reads 戊己: an appearance save sends `dark` and leaves
    // the rest of the record alone.
    QCOMPARE(dumped(saved), QStringLiteral(R"({"name":"戊","dark":false,"kept":true})"));
    // The profile edit is not part of an appearance save.
    QVERIFY(m_page->unsaved());
    QCOMPARE(find<QLineEdit>(m_page, "settings-name")->text(), QStringLiteral("戊己"));
}

void SettingsPageTest::helpRunsOnceTheScreenHasGone()
{
    open();
    choosePage(1);
    commit(find<QLineEdit>(m_page, "settings-name"), QStringLiteral("庚"));
    choosePage(6);
    QTest::mouseClick(find<QAbstractButton>(m_page, "settings-help"), Qt::LeftButton);
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = find<QDialog>(m_page, "exit-dialog")) && dialog->isVisible());
    QTest::mouseClick(find<QPushButton>(dialog, "exit-discard"), Qt::LeftButton);
    QTRY_VERIFY(!m_page);
    // Compared without waiting, so help must have run by the time the page object is deleted, and
    // after the page closed.
    QCOMPARE(m_helpRuns, 1);
    QVERIFY(m_helpAfterClose);
    QCOMPARE(storedVersion(), 0);
}

void SettingsPageTest::testNotification_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("text");
    QTest::newRow("sent") << true << QStringLiteral("测试通知已提交，请查看横幅或下拉通知栏");
    QTest::newRow("no notification service")
        << false << QStringLiteral("测试通知发送失败，请稍后重试");
}

void SettingsPageTest::testNotification()
{
    QFETCH(bool, server);
    QFETCH(QString, text);
    // Declared out here so that the server lives to the end of the test; null in the row without a
    // service.
    std::unique_ptr<FakeNotificationServer> notifications;
    if (server)
        notifications = std::make_unique<FakeNotificationServer>();
    open();
    choosePage(6);
    auto *test = find<QAbstractButton>(m_page, "settings-test-notice");
    QTest::mouseClick(test, Qt::LeftButton);
    QTRY_COMPARE(noticeText(), text);
    QVERIFY(test->isEnabled());
    if (notifications)
        QCOMPARE(notifications->shown.size(), 1);
    QCOMPARE(find<QPushButton>(m_window.get(), "notice-action")->text(),
             QStringLiteral("通知设置"));
    // Unlike other notices it waits for the user.
    ui::setNoticeDuration(10ms);
    QTest::mouseClick(test, Qt::LeftButton);
    QTRY_VERIFY(!m_page->testingNotification());
    QTest::qWait(100);
    ui::setNoticeDuration(60s);
    QCOMPARE(noticeText(), text);
    QTest::mouseClick(find<QToolButton>(m_window.get(), "notice-close"), Qt::LeftButton);
    QVERIFY(noticeText().isEmpty());
}

void SettingsPageTest::closeBehaviorIsStoredAndAFailedWriteKeepsTheOld()
{
    // Reads the choice anew from this test's empty preferences, so nothing an earlier test set is
    // left and the box starts at 每次询问.
    await(restoreWindowsCloseBehavior());
    open();
    choosePage(4);
    auto *box = find<QComboBox>(m_page, "settings-close-behavior");
    QCOMPARE(box->currentText(), QStringLiteral("每次询问"));
    box->setFocus();
    // End picks the last entry, which is Exit. The Up further down then asks for the entry before
    // it, a real change whose write fails.
    QTest::keyClick(box, Qt::Key_End);
    QTRY_COMPARE(windowsCloseBehavior(), WindowsCloseBehavior::Exit);
    QCOMPARE(m_platform.preferences->string(QStringLiteral("zhixiu.windows.closeBehavior")),
             std::optional<QString>(QStringLiteral("exit")));

    m_platform.preferences->failWrites = true;
    QTest::keyClick(box, Qt::Key_Up);
    QTRY_COMPARE(noticeText(), QStringLiteral("关窗设置保存失败，请重试"));
    // After the failed write both the setting in force and the box must be back at the last choice
    // that was stored.
    QCOMPARE(windowsCloseBehavior(), WindowsCloseBehavior::Exit);
    QCOMPARE(box->currentText(), QStringLiteral("直接退出"));
}

void SettingsPageTest::wheelOverDropDownsScrollsThePage()
{
    seed(json {{"quiet", true}});
    open();
    // Whatever is in force now, possibly from another test; the end of the test checks that the
    // wheel left it alone.
    const WindowsCloseBehavior closing = windowsCloseBehavior();
    // Low enough that every page scrolls.
    m_window->resize(1000, 300);
    auto *scroll = find<QScrollArea>(m_page, "settings-scroll");
    QScrollBar *bar = scroll->verticalScrollBar();
    // Names the boxes the loop really tried. Without the final comparison a loop that met no box
    // would pass.
    QStringList turned;
    for (const int page : {1, 2, 4}) {
        choosePage(page);
        QCoreApplication::processEvents();
        const QStringList changed = wheelChangedDropDowns(m_page);
        QVERIFY2(changed.isEmpty(), qPrintable(changed.join(u',')));
        for (QComboBox *box : m_page->findChildren<QComboBox *>()) {
            // The search also finds the boxes on the other pages, which the wheel could not reach.
            if (!box->isVisibleTo(m_window.get()))
                continue;
            // The page goes down from where the box is in view.
            turned << box->accessibleName();
            // Starts from the top and scrolls only as far as the box needs, which leaves room
            // below for the turn to show.
            bar->setValue(0);
            scroll->ensureWidgetVisible(box, 0, 0);
            const int before = bar->value();
            QVERIFY(before < bar->maximum());
            turnWheel(box, -1);
            QVERIFY2(bar->value() > before, qPrintable(box->accessibleName()));
        }
    }
    QCOMPARE(turned,
             (QStringList {QStringLiteral("性别"), QStringLiteral("相处风格"),
                           QStringLiteral("回复长度"), QStringLiteral("开始时间分钟"),
                           QStringLiteral("结束时间（次日）分钟"), QStringLiteral("关闭窗口时")}));
    QVERIFY(!m_page->unsaved());
    QCOMPARE(windowsCloseBehavior(), closing);
}

void SettingsPageTest::closingTheWindowAsksAboutUnsavedEdits()
{
    // With Exit chosen, closing would end the program at once, so the question below can only come
    // from the unsaved edit.
    await(setWindowsCloseBehavior(WindowsCloseBehavior::Exit));
    channel::Messenger messenger;
    int replaced = 0;
    installWindowsExitHandler(messenger, [&replaced] { ++replaced; });
    open();
    // Gives the exit handler the navigator this test built, where it finds the page to ask.
    windowsNavigatorKey() = m_navigator;
    choosePage(1);
    commit(find<QLineEdit>(m_page, "settings-name"), QStringLiteral("丁"));
    // The shell's end of the device channel: the test asks to close as the native window would.
    channel::MethodChannel *shell = messenger.channel(
        channel::Messenger::Side::Shell, QString::fromLatin1(channel::deviceChannelName));
    for (const char *answer : {"exit-stay", "exit-discard"}) {
        std::optional<QString> reply;
        shell->invokeMethod(
            QStringLiteral("prepareClose"), false,
            [&reply](const channel::MethodResult &result) { reply = result.value.toString(); });
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = find<QDialog>(m_page, "exit-dialog")) && dialog->isVisible());
        // The shell gets no answer while the question is open.
        QVERIFY(!reply);
        QTest::mouseClick(find<QPushButton>(dialog, answer), Qt::LeftButton);
        QTRY_VERIFY(reply);
        // Compares the text; two char pointers would compare addresses.
        const bool stays = answer == std::string_view("exit-stay");
        QCOMPARE(*reply, stays ? QStringLiteral("cancel") : QStringLiteral("exit"));
        QCOMPARE(replaced, stays ? 0 : 1);
        // Holds for both answers: even after discarding, the page and its edits stay in place, and
        // only the reply says to exit.
        QVERIFY(m_page && m_page->unsaved());
    }
    QCOMPARE(storedVersion(), 0);
}

void SettingsPageTest::themeColor()
{
    open();
    choosePage(4);
    const AppColor *smoke = nullptr;
    for (const AppColor &color : appColors())
        if (color.name == QStringLiteral("烟灰"))
            smoke = &color;
    // The colour must exist and differ from the current one, or the click below would prove
    // nothing.
    QVERIFY(smoke && smoke->color != appSeedColor());
    auto *swatch = find<ColorSwatch>(m_page, QStringLiteral("color-烟灰"));
    QVERIFY(!swatch->isChecked());
    QTest::mouseClick(swatch, Qt::LeftButton);
    QTRY_COMPARE(appSeedColor(), smoke->color);
    QVERIFY(swatch->isChecked());
    int checked = 0;
    for (ColorSwatch *each : m_page->findChildren<ColorSwatch *>())
        checked += each->isChecked() ? 1 : 0;
    QCOMPARE(checked, 1);

    m_platform.preferences->failWrites = true;
    QTest::mouseClick(find<ColorSwatch>(m_page, QStringLiteral("color-") + appColors()[0].name),
                      Qt::LeftButton);
    QTRY_COMPARE(noticeText(), QStringLiteral("主题色保存失败，请重试"));
    // The colour in force outlives the test, so the first one is put back. Writes have to work
    // again before that, or setting it would fail as well.
    m_platform.preferences->failWrites = false;
    await(setAppColor(appColors()[0].color));
}

void SettingsPageTest::passwordChange_data()
{
    QTest::addColumn<QString>("oldPassword");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("error");
    // The service would take nine; the refusal is the client's own.
    QTest::newRow("nine characters")
        << QStringLiteral("alice-pass-1") << QStringLiteral("123456789")
        << QStringLiteral("新密码至少 10 字");
    // Ten characters pass the client's own length check, so this refusal comes from the service.
    QTest::newRow("wrong old password")
        << QStringLiteral("not-my-pass") << QStringLiteral("0123456789")
        << QStringLiteral("原密码不正确");
    // Blanks count.
    QTest::newRow("ten with blanks")
        << QStringLiteral("alice-pass-1") << QStringLiteral("abc de fgh") << QString();
}

void SettingsPageTest::passwordChange()
{
    QFETCH(QString, oldPassword);
    QFETCH(QString, newPassword);
    QFETCH(QString, error);
    open();
    bool expired = false;
    connect(m_session.get(), &Session::expired, this, [&expired] { expired = true; });
    QTest::mouseClick(find<QAbstractButton>(m_page, "settings-password"), Qt::LeftButton);
    QDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = find<QDialog>(m_window.get(), "change-password-dialog")));
    QTRY_VERIFY(dialog->isVisible());
    // While the dialog is open the account is busy, and signing out has to wait.
    QVERIFY(m_page->accountBusy());
    QVERIFY(!find<QAbstractButton>(m_page, "sign-out")->isEnabled());
    auto *oldField = find<QLineEdit>(dialog, "password-old");
    auto *newField = find<QLineEdit>(dialog, "password-new");
    QCOMPARE(oldField->echoMode(), QLineEdit::Password);
    QTest::keyClicks(oldField, oldPassword);
    QTest::keyClicks(newField, newPassword);
    QTest::mouseClick(find<QPushButton>(dialog, "password-save"), Qt::LeftButton);

    // A client without a token: signing it in shows which password the service accepts at the end.
    ChatClient check(m_platform.random, m_server->origin());
    if (!error.isEmpty()) {
        QTRY_COMPARE(find<QLabel>(dialog, "password-error")->text(), error);
        // The error must also reach screen readers, through the dialog's live region.
        QCOMPARE(
            QAccessible::queryAccessibleInterface(ui::liveRegion(dialog))->text(QAccessible::Name),
            error);
        QVERIFY(dialog->isVisible());
        // A refusal keeps the dialog open with both entries, so the user can correct one and try
        // again.
        QCOMPARE(oldField->text(), oldPassword);
        QCOMPARE(newField->text(), newPassword);
        QVERIFY(find<QPushButton>(dialog, "password-save")->isEnabled());
        await(check.signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
        QTest::mouseClick(find<QPushButton>(dialog, "password-cancel"), Qt::LeftButton);
        QTRY_VERIFY(!m_page->accountBusy());
        QVERIFY(!expired);
        return;
    }
    QTRY_VERIFY(expired);
    // m_control uses the token the page had. Its refusal shows that the change ended existing
    // sign-ins, not just this page's session.
    QVERIFY_THROWS_EXCEPTION(LoginRequired,
                             await(m_control->request(QStringLiteral("/api/account/settings"))));
    await(check.signIn(QStringLiteral("alice"), newPassword));
}

void SettingsPageTest::developmentAccountCannotChangeThePassword()
{
    // Replaces the server init() started; open() then uses the new origin and token.
    startServer({QStringLiteral("--development"), QStringLiteral("alice")});
    open();
    // Waits, since the button may still be enabled when the page has just opened.
    QTRY_VERIFY(!find<QAbstractButton>(m_page, "settings-password")->isEnabled());
    QVERIFY(find<QAbstractButton>(m_page, "sign-out")->isEnabled());
    QVERIFY(!shown(find<QAbstractButton>(m_page, "settings-admin")));
}

void SettingsPageTest::administratorsFindTheirConsole()
{
    startServer({QStringLiteral("--admin"), QStringLiteral("alice")});
    open();
    auto *admin = find<QAbstractButton>(m_page, "settings-admin");
    QTRY_VERIFY(shown(admin));
    QVERIFY(find<QAbstractButton>(m_page, "settings-password")->isEnabled());
    QTest::mouseClick(admin, Qt::LeftButton);
    QTRY_VERIFY(find<QWidget>(m_window.get(), "admin-page"));
}

void SettingsPageTest::aboutPageShowsVersionAndLicences()
{
    // The markup in the name is deliberate: the page has to show it letter by letter, hence the
    // check for plain text below.
    ui::addLicenses([] {
        return QList<ui::LicenseEntry> {
            {{QStringLiteral("<b>libexample</b>")}, {QStringLiteral("Permission is granted.")}}};
    });
    open();
    choosePage(7);
    QTRY_COMPARE(find<QLabel>(m_page, "settings-version")->text(),
                 QString::fromLatin1(appVersion)
                     + QStringLiteral("\n棠青大学人工智能学院数字伙伴"));
    QTest::mouseClick(find<QAbstractButton>(m_page, "settings-licenses"), Qt::LeftButton);
    QWidget *licenses = nullptr;
    QTRY_VERIFY((licenses = find<QWidget>(m_window.get(), "license-page")));
    auto *name = find<QLabel>(licenses, "license-name");
    QCOMPARE(name->text(), QStringLiteral("<b>libexample</b>"));
    QCOMPARE(name->textFormat(), Qt::PlainText);
    QCOMPARE(find<QLabel>(licenses, "license-text")->text(),
             QStringLiteral("Permission is granted."));
}

void SettingsPageTest::notificationChoices_data()
{
    QTest::addColumn<bool>("timetable");
    QTest::addColumn<QString>("line");
    QTest::newRow("no timetable on the device") << false << QStringLiteral("先同步课表");
    QTest::newRow("timetable synced")
        << true << QStringLiteral("按本机已同步的课表，上课时间不弹出通知");
}

// Both choices are the device's, reached and switched with the keyboard alone; quiet during
// class waits for a timetable on the device.
void SettingsPageTest::notificationChoices()
{
    QFETCH(bool, timetable);
    QFETCH(QString, line);
    if (timetable) {
        // Made only for its storage key. The timetable has to lie under the key for this server
        // and account, and before open(), for the page to find it.
        const campus::TquSession records(m_control->origin(), QStringLiteral("alice"),
                                         m_platform.secureStore, m_platform.random);
        m_platform.secureStore
            ->values[campus::CampusAccount::classTimetableKey(records.storageKey())]
            = campus::classTimetableText(
                {QDate(2026, 9, 7), {{"高等数学", "1", "1-2", "1-16周", "08:00", "09:40"}}});
    }
    open();
    choosePage(7);
    auto *quiet = find<ui::SwitchRow>(m_page, "settings-quiet-class");
    auto *content = find<ui::SwitchRow>(m_page, "settings-notice-content");
    QTRY_COMPARE(quiet->subtitleLabel()->text(), line);
    QCOMPARE(quiet->subtitleLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(quiet->toggle()->isEnabled(), timetable);
    QCOMPARE(quiet->toggle()->accessibleName(), QStringLiteral("上课时不打扰"));
    QCOMPARE(quiet->toggle()->accessibleDescription(), line);
    QCOMPARE(content->toggle()->accessibleName(), QStringLiteral("通知中显示消息内容"));
    // The defaults: classes do not silence notifications, and message content is shown.
    QVERIFY(!quiet->toggle()->isChecked());
    QVERIFY(content->toggle()->isChecked());

    // From the update check on, Tab meets the enabled switches in order.
    QWidget *focus = find<QWidget>(m_page, "settings-check-update");
    focus->setFocus();
    QList<QWidget *> met;
    for (int i = 0; i < 4; ++i) {
        // Each Tab goes to whatever has the focus by then, so the loop walks on from widget to
        // widget.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        met << QApplication::focusWidget();
    }
    // Tab passes over a disabled switch, so this one is met only when there is a timetable.
    QCOMPARE(met.contains(quiet->toggle()), timetable);
    QVERIFY(met.contains(content->toggle()));
    if (timetable) {
        QVERIFY(met.indexOf(quiet->toggle()) < met.indexOf(content->toggle()));
        quiet->toggle()->setFocus();
        QTest::keyClick(quiet->toggle(), Qt::Key_Space);
        QCOMPARE(m_platform.preferences->boolean(NotificationChoices::quietDuringClassKey),
                 std::optional<bool>(true));
        QVERIFY(quiet->toggle()->isChecked());
    }
    content->toggle()->setFocus();
    QTest::keyClick(content->toggle(), Qt::Key_Space);
    QCOMPARE(m_platform.preferences->boolean(NotificationChoices::showContentKey),
             std::optional<bool>(false));
    QVERIFY(!content->toggle()->isChecked());

    // A choice the device could not keep shows as it was.
    m_platform.preferences->failWrites = true;
    QTest::keyClick(content->toggle(), Qt::Key_Space);
    QTRY_COMPARE(noticeText(), QStringLiteral("通知设置保存失败，请重试"));
    // The Space asked for on; as the write failed, the switch is back at off, the last value
    // stored.
    QVERIFY(!content->toggle()->isChecked());
}

QTEST_MAIN(SettingsPageTest)
#include "settings_page_test.moc"
