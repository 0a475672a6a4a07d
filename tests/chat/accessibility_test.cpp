#include "await.h"
#include "chat/chat_page.h"
#include "chat/message_column.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "screen_window.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "session/session.h"
#include "text/plain_text.h"
#include "text/selectable_text.h"
#include "ui/announcer.h"
#include "ui/notice.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

QAccessibleInterface *accessible(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// Every interface under `root`, depth first.
void collect(QAccessibleInterface *root, QList<QAccessibleInterface *> &out, int depth = 0)
{
    if (!root || depth > 64)
        return;
    out << root;
    for (int i = 0; i < root->childCount(); ++i)
        collect(root->child(i), out, depth + 1);
}

// The Tab stops under `window` that assistive technology finds no name for, and how many
// stops there are.
std::pair<QStringList, int> unnamedStops(QWidget *window)
{
    QList<QAccessibleInterface *> tree;
    collect(accessible(window), tree);
    QStringList unnamed;
    int stops = 0;
    for (QAccessibleInterface *iface : std::as_const(tree)) {
        auto *widget = qobject_cast<QWidget *>(iface->object());
        if (!widget || !widget->isVisibleTo(window) || !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        ++stops;
        if (iface->text(QAccessible::Name).isEmpty())
            unnamed << widget->metaObject()->className() + QStringLiteral(" ")
                    + widget->objectName();
    }
    return {unnamed, stops};
}

QString allText(QAccessibleInterface *iface)
{
    QAccessibleTextInterface *text = iface->textInterface();
    return text ? text->text(0, text->characterCount()) : QString();
}

} // namespace

// The conversation screen as assistive technology sees it, through QAccessible.
class ChatAccessibilityTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void treeNamesControlsAndReadsMessages();
    void listReadsInDisplayOrder();
    void bannerIsAnnouncedOnce();
    void searchAndChoosingAreNamedAndSaid();

private:
    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_platform;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<QWidget> m_window;
    ChatPage *m_page = nullptr;
};

void ChatAccessibilityTest::init()
{
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                     QStringLiteral("alice:alice-pass-1"), QStringLiteral("--companion-delay-ms"),
                     QStringLiteral("20")});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_platform = MemoryPlatform();
    auto *client = new ChatClient(m_platform.random, m_server->origin());
    await(client->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
    m_session
        = std::make_unique<Session>(m_platform.platform(), client, std::make_shared<ChatTimers>());
    m_window = std::make_unique<QWidget>();
}

void ChatAccessibilityTest::cleanup()
{
    m_window.reset();
    m_page = nullptr;
    m_session.reset();
    m_server.reset();
}

void ChatAccessibilityTest::treeNamesControlsAndReadsMessages()
{
    m_page = openScreen(*m_window, *m_session);
    QTRY_VERIFY(m_page->store()->loaded());
    auto *input = m_page->findChild<QPlainTextEdit *>(QStringLiteral("chat-input"));
    input->setFocus();
    const QString sent = QStringLiteral("看 https://example.org/a");
    input->insertPlainText(sent);
    QTest::keyClick(input, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(m_page->store()->messages().size() >= 2, 10000);
    const json mine = m_page->store()->messages().front();
    const json reply = m_page->store()->messages().back();
    const QString mineId = QString::fromStdString(mine.at("id"));
    const QString replyId = QString::fromStdString(reply.at("id"));
    QTRY_VERIFY(m_page->findChild<QWidget *>(QStringLiteral("bubble-") + replyId));
    QTRY_VERIFY(m_page->findChild<QWidget *>(QStringLiteral("read-") + mineId));

    // Every control a Tab can reach has a name.
    const auto [unnamed, stops] = unnamedStops(m_window.get());
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    // Settings, the two messages, attach, the input, send, and the reply's link text.
    QVERIFY(stops >= 7);

    // The user's own message: its text, selectable from outside.
    QAccessibleInterface *mineBubble
        = accessible(m_page->findChild<QWidget *>(QStringLiteral("bubble-") + mineId));
    QCOMPARE(mineBubble->role(), QAccessible::ListItem);
    QCOMPARE(mineBubble->text(QAccessible::Name), sent);
    QVERIFY(mineBubble->text(QAccessible::Description).contains(QStringLiteral("我发的消息")));
    auto *plain = m_page->findChild<PlainText *>(QStringLiteral("text-") + mineId);
    QAccessibleInterface *mineText = accessible(plain);
    QCOMPARE(allText(mineText), sent);
    mineText->textInterface()->setSelection(0, 0, 1);
    QCOMPARE(plain->selectedText(), QStringLiteral("看"));

    // The reply: read without its markup, and its link a child that can be pressed.
    QAccessibleInterface *replyBubble
        = accessible(m_page->findChild<QWidget *>(QStringLiteral("bubble-") + replyId));
    QVERIFY(replyBubble->text(QAccessible::Name).contains(sent));
    QVERIFY(!replyBubble->text(QAccessible::Name).contains(QStringLiteral("> ")));
    QVERIFY(replyBubble->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::showMenuAction()));
    SelectableText *block = nullptr;
    for (auto *text : m_page->findChild<QWidget *>(QStringLiteral("bubble-") + replyId)
                          ->findChildren<SelectableText *>()) {
        if (!text->linkSpans().isEmpty())
            block = text;
    }
    QVERIFY(block);
    QAccessibleInterface *blockIface = accessible(block);
    QVERIFY(allText(blockIface).contains(sent));
    QAccessibleInterface *link = blockIface->child(blockIface->childCount() - 1);
    QVERIFY(link);
    QCOMPARE(link->role(), QAccessible::Link);
    QCOMPARE(link->text(QAccessible::Name), QStringLiteral("https://example.org/a"));
    QCOMPARE(link->text(QAccessible::Description), QStringLiteral("https://example.org/a"));
    QCOMPARE(link->parent(), blockIface);
    QCOMPARE(blockIface->indexOfChild(link), blockIface->childCount() - 1);
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(m_platform.urlOpener->opened.value(0), QUrl(QStringLiteral("https://example.org/a")));

    // The reply was said aloud through the window's live region, and so is a notice.
    QWidget *region = ui::liveRegion(m_page);
    QVERIFY(region);
    QCOMPARE(accessible(region)->role(), QAccessible::Notification);
    QVERIFY(accessible(region)->text(QAccessible::Name).startsWith(QStringLiteral("芷岫：收到")));
    ui::showNotice(m_page, QStringLiteral("文件暂时无法下载。"));
    QCOMPARE(accessible(region)->text(QAccessible::Name), QStringLiteral("文件暂时无法下载。"));
}

// Rows are built as they come into view, newest first when the screen opens at the bottom; a
// reader still meets them oldest first.
void ChatAccessibilityTest::listReadsInDisplayOrder()
{
    json seed = json::object();
    seed["count"] = 40;
    seed["author"] = "user";
    await(m_session->client().request(QStringLiteral("/api/test/seed-messages"), seed));
    m_page = openScreen(*m_window, *m_session);
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(40));
    // The column may show the store's messages a moment after the store has them.
    QTRY_COMPARE(m_page->column()->count(), 40);
    QStringList ids;
    for (int i = 0; i < m_page->column()->count(); ++i)
        ids << m_page->column()->idAt(i);
    QTRY_VERIFY(m_page->column()->row(ids.last()));
    QVERIFY(!m_page->column()->row(ids.first()));
    m_page->column()->ensureRow(ids.first());

    QAccessibleInterface *list = accessible(m_page->column());
    QCOMPARE(list->role(), QAccessible::List);
    QStringList read;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *row = list->child(i);
        QCOMPARE(row->parent(), list);
        QCOMPARE(list->indexOfChild(row), i);
        auto *widget = qobject_cast<QWidget *>(row->object());
        for (auto *bubble : widget->findChildren<QWidget *>()) {
            if (bubble->objectName().startsWith(QStringLiteral("bubble-")))
                read << bubble->objectName().mid(7);
        }
    }
    QCOMPARE(read.first(), ids.first());
    QCOMPARE(read.last(), ids.last());
    qsizetype at = -1;
    for (const QString &id : std::as_const(read)) {
        const qsizetype next = ids.indexOf(id);
        QVERIFY2(next > at, qPrintable(read.join(QLatin1Char(' '))));
        at = next;
    }
}

// The error banner does not take the focus; its text is said once when it appears.
void ChatAccessibilityTest::bannerIsAnnouncedOnce()
{
    m_page = openScreen(*m_window, *m_session);
    QTRY_VERIFY(m_page->store()->connected());
    json error = json::object();
    error["message"] = "服务维护中";
    await(m_session->client().request(QStringLiteral("/api/test/service-error"), error));
    QTRY_VERIFY(m_page->findChild<QWidget *>(QStringLiteral("error-banner"))->isVisible());
    QWidget *region = ui::liveRegion(m_page);
    QVERIFY(region);
    QCOMPARE(accessible(region)->text(QAccessible::Name), QStringLiteral("服务维护中"));

    // Said once: later changes of the store while the banner stays say nothing more.
    ui::showNotice(m_page, QStringLiteral("已复制"));
    json seed = json::object();
    seed["count"] = 1;
    seed["author"] = "user";
    await(m_session->client().request(QStringLiteral("/api/test/seed-messages"), seed));
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(1));
    QTRY_VERIFY(m_page->findChild<QWidget *>(
        QStringLiteral("bubble-")
        + QString::fromStdString(m_page->store()->messages().front().at("id"))));
    QCOMPARE(accessible(region)->text(QAccessible::Name), QStringLiteral("已复制"));
}

void ChatAccessibilityTest::searchAndChoosingAreNamedAndSaid()
{
    json seed = json::object();
    seed["count"] = 3;
    seed["author"] = "zhixiu";
    await(m_session->store().client()->request(QStringLiteral("/api/test/seed-messages"), seed));
    m_page = openScreen(*m_window, *m_session);
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(3));
    const QString newest = QString::fromStdString(m_page->store()->messages().back().at("id"));
    QTRY_VERIFY(m_page->findChild<QWidget *>(QStringLiteral("bubble-") + newest));

    m_page->openSearch();
    auto *field = m_page->findChild<QLineEdit *>(QStringLiteral("search-field"));
    QCOMPARE(accessible(field)->text(QAccessible::Name), QStringLiteral("搜索消息"));
    field->insert(QStringLiteral("测试消息"));
    QWidget *region = nullptr;
    QTRY_VERIFY((region = ui::liveRegion(m_page)));
    QTRY_COMPARE(accessible(region)->text(QAccessible::Name), QStringLiteral("第 1 条，共 3 条"));
    QCOMPARE(accessible(field)->text(QAccessible::Description), QStringLiteral("第 1 条，共 3 条"));
    auto [unnamed, stops] = unnamedStops(m_window.get());
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    m_page->closeSearch();

    m_page->startChoosing(newest);
    QCOMPARE(accessible(region)->text(QAccessible::Name), QStringLiteral("已选择 1 条"));
    auto *check = m_page->findChild<QWidget *>(QStringLiteral("choose-") + newest);
    QCOMPARE(accessible(check)->role(), QAccessible::CheckBox);
    QVERIFY(accessible(check)->state().checked);
    QVERIFY(accessible(check)->text(QAccessible::Name).startsWith(QStringLiteral("选择：")));
    std::tie(unnamed, stops) = unnamedStops(m_window.get());
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
}

QTEST_MAIN(ChatAccessibilityTest)
#include "accessibility_test.moc"
