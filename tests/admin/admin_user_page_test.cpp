// The account page against a scripted service: which requests each tab and "more" makes, how
// pages merge, records with missing or wrongly typed keys, and where downloads may go.

#include "admin/admin_user_page.h"
#include "await.h"
#include "memory_platform.h"
#include "page_host.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "session/session.h"
#include "ui/list_row.h"
#include "ui/navigator.h"
#include "ui/notice.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// The account's root address, to which tests append the path of a tab. Its 7 matches the id in
// open().
const QByteArray kBase = "/api/admin/users/7";

// Builds count records numbered from first: files(20, 2) gives f20 and f21, named 文件20 and 文件21.
// The size equals the number, so f0 is an empty file.
json files(int first, int count)
{
    json list = json::array();
    for (int i = first; i < first + count; ++i)
        list.push_back({{"id", "f" + std::to_string(i)},
                        {"filename", "文件" + std::to_string(i)},
                        {"size", i},
                        {"created_at", 1700000000}});
    return list;
}

// Builds messages in ascending seq order, odd ones from the user and even ones from zhixiu:
// messages(118, 2) gives 118 from zhixiu and 119 from the user.
json messages(int firstSeq, int count)
{
    json list = json::array();
    for (int seq = firstSeq; seq < firstSeq + count; ++seq)
        list.push_back({{"seq", seq},
                        {"author", seq % 2 ? "user" : "zhixiu"},
                        {"created_at", 1700000000},
                        {"text", "第 " + std::to_string(seq) + " 条"},
                        {"file_id", nullptr},
                        {"asset_id", nullptr},
                        {"reply_to_message_id", nullptr}});
    return list;
}

} // namespace

// Each test fills m_answers, opens the page for account 7, and then chooses tabs or clicks widgets
// found by object name. The scripted server answers from that map and records each request, so a
// test can check both what is shown and the exact order of addresses asked for. Work on the page
// is asynchronous, hence the waits on loading() after each step.
class AdminUserPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Keeps a notice up long enough for noticeText() to read it, however slow the run.
    void initTestCase() { ui::setNoticeDuration(60s); }
    void init();
    void cleanup();

    void tabsFetchTheirDataAndMorePagesMerge();
    void tabChangeDiscardsTheFetchedPages();
    void cardsFormatTheirJsonOnlyWhenOpened();
    void wronglyTypedRecordsStillShow();
    void resetSendsTheTypedPasswordOnlyWhenConfirmed();
    void downloadsOpenOnlyTheServicesOwnAddresses_data();
    void downloadsOpenOnlyTheServicesOwnAddresses();

private:
    AdminUserPage *open();
    QStringList targets() const;
    QStringList texts(const QString &name) const;
    void clickMore();
    QString noticeText() const;

    // Rebuilt for every test, so targets() lists only the requests of the current one.
    std::unique_ptr<ScriptedServer> m_service;
    MemoryPlatform m_platform;
    PageHost m_host;
    QPointer<AdminUserPage> m_page;
    // What the scripted service answers, by request target.
    QMap<QByteArray, json> m_answers;
};

void AdminUserPageTest::init()
{
    m_service = std::make_unique<ScriptedServer>();
    m_answers.clear();
    // The least that open() needs: an account without administrator rights and one preferences
    // record whose name is empty.
    m_answers[kBase] = json {{"account", {{"id", 7}, {"username", "小明"}, {"admin", false}}},
                             {"preferences", {{"version", 1}, {"settings", {{"name", ""}}}}}};
    // The map is read when a request arrives, so a test may add answers after open(), as the
    // campus part of the cards test does.
    m_service->script = [this](const ReceivedRequest &request) {
        // The key is the whole target with its query string, and the method is ignored. A request
        // for files?offset=20 thus needs an entry of its own, and an address that was not set up
        // gets a 404.
        const auto found = m_answers.constFind(request.target);
        if (found == m_answers.constEnd())
            return ScriptedReply {404, R"({"detail":"没有这个地址"})"};
        return ScriptedReply {200, QByteArray::fromStdString(found->dump())};
    };
    m_platform = MemoryPlatform();
}

void AdminUserPageTest::cleanup()
{
    // The page and session go before the server they talk to.
    m_host.reset();
    m_service.reset();
    drain();
}

AdminUserPage *AdminUserPageTest::open()
{
    Session &session = m_host.start(m_platform, m_service->base(), QStringLiteral("token"));
    // The page starts from an id and a name only, like an entry in a list. The account's details
    // come from the request it makes while loading.
    m_page = new AdminUserPage(session, json {{"id", 7}, {"username", "小明"}});
    m_host.show(m_page);
    // Warns instead of failing, because QVERIFY contains a bare return and this function has to
    // return a pointer.
    if (!QTest::qWaitFor([this] { return !m_page->loading(); }, 10000))
        qWarning("the account page did not load");
    return m_page;
}

QStringList AdminUserPageTest::targets() const
{
    QStringList list;
    for (const ReceivedRequest &request : m_service->received)
        list << QString::fromUtf8(request.target);
    return list;
}

// Titles of the rows with this object name, in the order findChildren() gives them. A null name
// matches every row.
QStringList AdminUserPageTest::texts(const QString &name) const
{
    QCoreApplication::processEvents();
    QStringList list;
    // isVisibleTo() asks whether the row would show if the window did, so rows hidden inside the
    // page are left out whether or not the window itself is on screen.
    for (ui::ListRow *row : m_host.window->findChildren<ui::ListRow *>(name))
        if (row->isVisibleTo(m_host.window.get()))
            list << row->titleLabel()->text();
    return list;
}

void AdminUserPageTest::clickMore()
{
    QCoreApplication::processEvents();
    auto *more = m_host.window->findChild<QPushButton *>(QStringLiteral("admin-user-more"));
    // On failure this returns from the helper only, and the calling test continues with its next
    // line.
    QVERIFY(more && more->isEnabled());
    QTest::mouseClick(more, Qt::LeftButton);
    QTRY_VERIFY(!m_page->loading());
}

QString AdminUserPageTest::noticeText() const
{
    auto *label = m_host.window->findChild<QLabel *>(QStringLiteral("notice-text"));
    // No notice at all reads as an empty string, which lets a test check that none appeared.
    return label ? label->text() : QString();
}

void AdminUserPageTest::tabsFetchTheirDataAndMorePagesMerge()
{
    // Files are paged by offset: the first answer has f0 to f19 and points to 20, the second has
    // f20 and f21 and a null offset, which ends the list.
    m_answers[kBase + "/files"] = json {{"files", files(0, 20)}, {"next_offset", 20}};
    m_answers[kBase + "/files?offset=20"]
        = json {{"files", files(20, 2)}, {"documents", json::array()}, {"next_offset", nullptr}};
    // Messages are paged backwards: the first answer has 120 to 122, and the lowest seq shown
    // becomes before_seq in the next request.
    m_answers[kBase + "/messages"] = json {{"messages", messages(120, 3)}, {"has_more", true}};
    m_answers[kBase + "/messages?before_seq=120"]
        = json {{"messages", messages(118, 2)}, {"has_more", false}};
    open();
    QCOMPARE(targets(), QStringList {"/api/admin/users/7"});

    m_page->chooseTab(4);
    QTRY_VERIFY(!m_page->loading());
    // mid(1) skips the request made by open(). Choosing a tab fetches the account again and then
    // the tab's own data.
    QCOMPARE(targets().mid(1), (QStringList {"/api/admin/users/7", "/api/admin/users/7/files"}));
    QCOMPARE(texts(QStringLiteral("admin-file")).size(), 20);
    QCOMPARE(m_host.window->findChild<QPushButton *>(QStringLiteral("admin-user-more"))->text(),
             QStringLiteral("加载更多"));
    clickMore();
    QCOMPARE(targets().last(), QStringLiteral("/api/admin/users/7/files?offset=20"));
    // The second page is added after the first, giving 22 rows from 文件0 to 文件21, and the button
    // disappears because there is no further offset.
    const QStringList shown = texts(QStringLiteral("admin-file"));
    QCOMPARE(shown.size(), 22);
    QCOMPARE(shown.first(), QStringLiteral("文件0"));
    QCOMPARE(shown.last(), QStringLiteral("文件21"));
    QVERIFY(!m_host.window->findChild<QPushButton *>(QStringLiteral("admin-user-more")));

    m_page->chooseTab(1);
    QTRY_VERIFY(!m_page->loading());
    QCOMPARE(m_host.window->findChild<QPushButton *>(QStringLiteral("admin-user-more"))->text(),
             QStringLiteral("加载更早消息"));
    clickMore();
    QCOMPARE(targets().last(), QStringLiteral("/api/admin/users/7/messages?before_seq=120"));
    QStringList seqs;
    // The second label in a message card holds its number.
    for (QWidget *card : m_host.window->findChildren<QWidget *>(QStringLiteral("admin-message")))
        seqs << card->findChildren<QLabel *>().at(1)->text();
    // The older page goes in front: 118 and 119 come before the 120 to 122 fetched first.
    QCOMPARE(seqs, (QStringList {"第 118 条", "第 119 条", "第 120 条", "第 121 条", "第 122 条"}));
}

void AdminUserPageTest::tabChangeDiscardsTheFetchedPages()
{
    // The innermost braces are key and value pairs, the next make the task object and the outer
    // ones an array around it, so each page carries a single task.
    m_answers[kBase + "/activity"] = json {
        {"tasks", json {{{"id", "t1"}, {"title", "早安"}, {"enabled", true}}}}, {"next_offset", 1}};
    m_answers[kBase + "/activity?offset=1"]
        = json {{"tasks", json {{{"id", "t2"}, {"title", "晚安"}, {"enabled", false}}}},
                {"next_offset", nullptr}};
    open();
    m_page->chooseTab(5);
    QTRY_VERIFY(!m_page->loading());
    clickMore();
    QTRY_COMPARE(m_host.window->findChildren<QWidget *>(QStringLiteral("admin-task")).size(), 2);
    // Leaving the tab and coming back starts from the first page: one task remains of the two, and
    // the last request has no offset.
    m_page->chooseTab(0);
    QTRY_VERIFY(!m_page->loading());
    m_page->chooseTab(5);
    QTRY_VERIFY(!m_page->loading());
    QCoreApplication::processEvents();
    QCOMPARE(m_host.window->findChildren<QWidget *>(QStringLiteral("admin-task")).size(), 1);
    QCOMPARE(targets().last(), QStringLiteral("/api/admin/users/7/activity"));
}

void AdminUserPageTest::cardsFormatTheirJsonOnlyWhenOpened()
{
    open();
    QCoreApplication::processEvents();
    // Card object names are built from a key and an index, with -toggle and -json appended for the
    // parts inside.
    auto *toggle = m_host.window->findChild<QPushButton *>(
        QStringLiteral("admin-card-preferences-0-toggle"));
    QVERIFY(toggle);
    // The text widget must not exist yet, not merely be hidden. It is created when the card is
    // opened.
    QVERIFY(!m_host.window->findChild<QPlainTextEdit *>(
        QStringLiteral("admin-card-preferences-0-json")));
    QTest::mouseClick(toggle, Qt::LeftButton);
    auto *text = m_host.window->findChild<QPlainTextEdit *>(
        QStringLiteral("admin-card-preferences-0-json"));
    QVERIFY(text);
    // Two spaces of indent and the service's own key order: version stays before settings, where
    // sorted keys would swap them.
    QCOMPARE(text->toPlainText(),
             QStringLiteral("{\n  \"version\": 1,\n  \"settings\": {\n    \"name\": \"\"\n  }\n}"));
    QVERIFY(text->isReadOnly());

    // A grade opens to its full record, which opens to the JSON. The course reads cleaned of
    // format and direction marks, as every name from outside.
    m_answers[kBase + "/campus"] = json {{"terms", json::array()},
                                         {"grades",
                                          {{"records",
                                            {{{"course", "高\u200b等数学\u202e"},
                                              {"grade", "A"},
                                              {"year", 2024},
                                              {"semester", 1}}}}}}};
    m_page->chooseTab(3);
    QTRY_VERIFY(!m_page->loading());
    QCoreApplication::processEvents();
    auto *grade
        = m_host.window->findChild<QPushButton *>(QStringLiteral("admin-card-grade-0-toggle"));
    QVERIFY(grade);
    // Both marks are gone from the title, and the missing credits read 未知 instead of breaking the
    // line.
    QCOMPARE(grade->text(), QStringLiteral("▸ 高等数学 · A\n2024 / 1 学期 · 未知 学分"));
    const QString record = QStringLiteral("admin-card-grade-0-record");
    // The nested card is built on demand too, so neither it nor its JSON exists until the grade
    // has been opened.
    QVERIFY(!m_host.window->findChild<QWidget *>(record));
    QTest::mouseClick(grade, Qt::LeftButton);
    auto *full = m_host.window->findChild<QPushButton *>(record + QStringLiteral("-toggle"));
    QVERIFY(full);
    QCOMPARE(full->text(), QStringLiteral("▸ 完整记录"));
    QTest::mouseClick(full, Qt::LeftButton);
    // The record itself as stored, for inspection.
    QVERIFY(m_host.window->findChild<QPlainTextEdit *>(record + QStringLiteral("-json"))
                ->toPlainText()
                .contains(QStringLiteral("\"course\": \"高\u200b等数学\u202e\"")));
}

void AdminUserPageTest::wronglyTypedRecordsStillShow()
{
    // Almost every key has the wrong type: a number as name, text for a flag, arrays or text where
    // objects belong. The page must fall back for each value instead of giving up on the whole
    // account.
    m_answers[kBase]
        = json {{"account", {{"id", 7}, {"username", 42}, {"admin", "yes"}}},
                {"preferences", json::array({1})},
                {"message_quota", "unlimited"},
                {"profile", {{"profile", {{"facts", {{{"content", json::object()}}}}}}}},
                {"usage", {{"totals", 5}}},
                {"timetable", nullptr}};
    // The answers from here on do the same for the other tabs, with text in place of lists, bare
    // values in place of records and words in place of numbers.
    m_answers[kBase + "/campus"] = json {{"terms", "none"}, {"grades", {{"records", {1, "x"}}}}};
    m_answers[kBase + "/activity"] = json {{"tasks", {{{"title", 5}, {"enabled", "yes"}}}},
                                           {"jobs", {nullptr}},
                                           {"next_offset", "soon"}};
    m_answers[kBase + "/usage"] = json {{"requests", {{{"started_at", "later"}}}}};
    m_answers[kBase + "/messages"]
        = json {{"messages", {{{"seq", "x"}, {"author", 1}, {"text", nullptr}, {"file_id", 3}}}},
                {"has_more", "yes"}};
    m_answers[kBase + "/files"]
        = json {{"files", {{{"filename", 1}, {"size", "big"}}}}, {"documents", "none"}};
    open();
    QCoreApplication::processEvents();
    // A numeric name is shown as its digits; "yes" is not true, so the account is no
    // administrator and keeps every action.
    QCOMPARE(texts(QString()).first(), QStringLiteral("42"));
    QVERIFY(m_host.window->findChild<QPushButton *>(QStringLiteral("admin-action-disable")));
    auto *preferences
        = m_host.window->findChild<ui::ListRow *>(QStringLiteral("admin-user-preferences"));
    // The preferences are an array here, so no name can be read and the row says that none is set.
    QVERIFY(preferences->subtitleLabel()->text().startsWith(QStringLiteral("未设置称呼")));
    // A quota that is text instead of an object shows as unlimited, with the count used today
    // unknown.
    QCOMPARE(m_host.window->findChild<ui::ListRow *>(QStringLiteral("admin-user-policy"))
                 ->subtitleLabel()
                 ->text(),
             QStringLiteral("可以聊天 · 消息不限量 · 今天已用 暂无 条"));
    // Tab 0 was covered by open(). For the others it is enough that loading ends and the rows are
    // built, and a failure prints the tab's number.
    for (int tab = 1; tab < AdminUserPage::kTabCount; ++tab) {
        m_page->chooseTab(tab);
        QTRY_VERIFY(!m_page->loading());
        QCoreApplication::processEvents();
        QVERIFY2(m_host.window->findChild<QWidget *>(QStringLiteral("admin-user-rows")),
                 qPrintable(QString::number(tab)));
    }
    // The loop ends on the last tab, so tab 5 is chosen again to look at its task. Its enabled is
    // the text "yes", which is not true, so the switch stays off.
    m_page->chooseTab(5);
    QTRY_VERIFY(!m_page->loading());
    QCoreApplication::processEvents();
    auto *task = m_host.window->findChild<QAbstractButton *>(QStringLiteral("admin-task-switch"));
    QVERIFY(task && !task->isChecked());
}

void AdminUserPageTest::resetSendsTheTypedPasswordOnlyWhenConfirmed()
{
    m_answers[kBase + "/actions"] = json::object();
    open();
    // Cancels first and confirms second on the same page, which also shows that a cancelled dialog
    // can be opened again.
    for (const bool confirm : {false, true}) {
        QCoreApplication::processEvents();
        QTest::mouseClick(
            m_host.window->findChild<QPushButton *>(QStringLiteral("admin-action-reset_password")),
            Qt::LeftButton);
        QTRY_VERIFY(m_host.window->findChild<QDialog *>(QStringLiteral("credentials-dialog")));
        // The reset form asks for the password only.
        QVERIFY(!m_host.window->findChild<QLineEdit *>(QStringLiteral("credentials-username")));
        auto *password
            = m_host.window->findChild<QLineEdit *>(QStringLiteral("credentials-password"));
        password->setFocus();
        // The spaces at both ends and in the middle are deliberate: the password must be sent
        // exactly as typed, without trimming.
        QTest::keyClicks(password, QStringLiteral(" new pass 1 "));
        QTest::mouseClick(
            m_host.window->findChild<QPushButton *>(confirm ? QStringLiteral("credentials-confirm")
                                                            : QStringLiteral("credentials-cancel")),
            Qt::LeftButton);
        // The dialog goes only once the action has its answer.
        QTRY_VERIFY(!m_host.window->findChild<QDialog *>(QStringLiteral("credentials-dialog")));
        if (!confirm) {
            // The dialog has already closed at this point, and cancelling must not have sent the
            // action.
            QVERIFY(!targets().contains(QStringLiteral("/api/admin/users/7/actions")));
            continue;
        }
        QTRY_COMPARE(noticeText(), QStringLiteral("已完成"));
    }
    QList<QByteArray> sent;
    for (const ReceivedRequest &request : m_service->received)
        if (request.target == kBase + "/actions")
            sent << request.body;
    // Exactly one body over both rounds, with the spaces intact.
    QCOMPARE(sent, QList<QByteArray> {R"({"action":"reset_password","password":" new pass 1 "})"});
}

void AdminUserPageTest::downloadsOpenOnlyTheServicesOwnAddresses_data()
{
    // url is what the service returns as the download address. opened is the address expected to
    // open, and an empty one means that the download must fail with a notice.
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("openerWorks");
    QTest::addColumn<QString>("opened");
    QTest::newRow("relative") << "/api/chat/files/f0/download?ticket=abc" << true
                              << "/api/chat/files/f0/download?ticket=abc";
    // The address is acceptable here and the platform refuses to open it. In the rows below, the
    // address itself is turned down.
    QTest::newRow("opener fails") << "/api/chat/files/f0/download?ticket=abc" << false << "";
    QTest::newRow("another host") << "https://elsewhere.example/steal" << true << "";
    QTest::newRow("no scheme to open") << "javascript:alert(1)" << true << "";
    QTest::newRow("file") << "file:///etc/passwd" << true << "";
    QTest::newRow("empty") << "" << true << "";
}

void AdminUserPageTest::downloadsOpenOnlyTheServicesOwnAddresses()
{
    QFETCH(QString, url);
    QFETCH(bool, openerWorks);
    QFETCH(QString, opened);
    m_answers[kBase + "/files"] = json {{"files", files(0, 1)}};
    // A download takes two steps: the click asks for a ticket, and the url in that answer is what
    // may be opened.
    m_answers[kBase + "/files/f0/ticket"] = json {{"url", url.toStdString()}};
    // The scripted opener still records the address when told to fail, which the check on opened
    // below depends on.
    m_platform.urlOpener->succeed = openerWorks;
    open();
    m_page->chooseTab(4);
    QTRY_VERIFY(!m_page->loading());
    QCoreApplication::processEvents();
    QTest::mouseClick(
        m_host.window->findChild<QToolButton *>(QStringLiteral("admin-file-download")),
        Qt::LeftButton);
    QTRY_COMPARE(targets().last(), QStringLiteral("/api/admin/users/7/files/f0/ticket"));
    if (opened.isEmpty()) {
        // The user sees the same notice in both cases. The opener's record tells them apart: one
        // attempt if opening failed, none if the address was turned down.
        QTRY_COMPARE(noticeText(), QStringLiteral("无法打开下载"));
        if (!openerWorks)
            QCOMPARE(m_platform.urlOpener->opened.size(), 1);
        else
            QVERIFY(m_platform.urlOpener->opened.isEmpty());
        return;
    }
    QTRY_COMPARE(m_platform.urlOpener->opened.size(), 1);
    // The relative address is resolved against the server's base, so the opener gets a full URL on
    // the service's own host with the ticket query kept.
    QCOMPARE(m_platform.urlOpener->opened.first(), m_service->base().resolved(QUrl(opened)));
    QCOMPARE(noticeText(), QString());
}

// As the class with Q_OBJECT is declared in this source file, its moc output is included after it.
QTEST_MAIN(AdminUserPageTest)
#include "admin_user_page_test.moc"
