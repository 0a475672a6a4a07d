#include "await.h"
#include "campus_devserver.h"
#include "devserver_process.h"
#include "fake_notification_server.h"
#include "memory_platform.h"
#include "platform/device_notifications.h"
#include "scripted_visitor.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "session/campus_part.h"
#include "session/notifications_part.h"
#include "session/session.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using platform::DeviceNotifications;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

json companionMessage(const char *id, std::optional<QString> text)
{
    json record = json::object();
    record["id"] = id;
    record["author"] = "zhixiu";
    record["text"] = text ? json(text->toStdString()) : json(nullptr);
    return record;
}

} // namespace

// Device notifications against a notification server on a private session bus.
class NotificationsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void messagesOnlyWhileTheWindowIsNotInFront_data();
    void messagesOnlyWhileTheWindowIsNotInFront();
    void markupServersGetEscapedText();
    void clickingOurNotificationBringsTheWindowForward();
    void clearClosesWhatIsStillShown();
    void aMissingServerIsNoError();
    void companionRepliesOfTheSessionAreNotified();
    void quietDuringClassSumsUpWhenTheClassEnds();
    // Last: a release cannot be undone in this process.
    void nothingAfterTheRelease();

private:
    std::optional<bool> m_active;
    int m_activations = 0;
};

void NotificationsTest::init()
{
    m_active = false;
    m_activations = 0;
    DeviceNotifications::setWindow(
        {[this]() -> QCoro::Task<std::optional<bool>> { co_return m_active; },
         [this] {
             ++m_activations;
         }});
}

void NotificationsTest::cleanup()
{
    // Forget what an earlier case showed.
    FakeNotificationServer server(false);
    await(DeviceNotifications::clear());
}

void NotificationsTest::messagesOnlyWhileTheWindowIsNotInFront_data()
{
    QTest::addColumn<std::optional<bool>>("active");
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<bool>("showContent");
    QTest::addColumn<QString>("body");
    const QString hidden = QStringLiteral("发来了一条新消息");
    QTest::newRow("in front") << std::optional<bool>(true) << std::optional<QString>("你好") << true
                              << QString();
    QTest::newRow("shell cannot tell")
        << std::optional<bool>() << std::optional<QString>("你好") << true << QString();
    QTest::newRow("hidden") << std::optional<bool>(false) << std::optional<QString>("你好") << true
                            << QStringLiteral("你好");
    QTest::newRow("attachment") << std::optional<bool>(false) << std::optional<QString>("") << true
                                << QStringLiteral("发来了一个附件");
    QTest::newRow("no text") << std::optional<bool>(false) << std::optional<QString>() << true
                             << QStringLiteral("发来了一个附件");
    QTest::newRow("private text") << std::optional<bool>(false) << std::optional<QString>("你好")
                                  << false << hidden;
    QTest::newRow("private attachment")
        << std::optional<bool>(false) << std::optional<QString>("") << false << hidden;
    QTest::newRow("private, in front")
        << std::optional<bool>(true) << std::optional<QString>("你好") << false << QString();
}

void NotificationsTest::messagesOnlyWhileTheWindowIsNotInFront()
{
    QFETCH(std::optional<bool>, active);
    QFETCH(std::optional<QString>, text);
    QFETCH(bool, showContent);
    QFETCH(QString, body);
    FakeNotificationServer server(false);
    m_active = active;
    await(DeviceNotifications::message(companionMessage("m1", text), showContent));
    if (body.isEmpty()) {
        QVERIFY(server.shown.isEmpty());
        return;
    }
    QCOMPARE(server.shown.size(), 1);
    const FakeNotificationServer::Shown shown = server.shown.first();
    QCOMPARE(shown.appName, QStringLiteral("芷岫"));
    QCOMPARE(shown.summary, QStringLiteral("芷岫"));
    QCOMPARE(shown.body, body);
    QVERIFY(shown.actions.contains(QStringLiteral("default")));
    // The id of the installed desktop entry, so that the desktop ties them to the app.
    QCOMPARE(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("cn.zhixiu.Zhixiu"));
    QCOMPARE(shown.icon, QStringLiteral("cn.zhixiu.Zhixiu"));
}

void NotificationsTest::markupServersGetEscapedText()
{
    for (const bool markup : {true, false}) {
        FakeNotificationServer server(markup);
        await(
            DeviceNotifications::message(companionMessage("m1", QStringLiteral("<b>猫</b> & 狗"))));
        QCOMPARE(server.shown.size(), 1);
        QCOMPARE(server.shown.first().body,
                 markup ? QStringLiteral("&lt;b&gt;猫&lt;/b&gt; &amp; 狗")
                        : QStringLiteral("<b>猫</b> & 狗"));
    }
}

void NotificationsTest::clickingOurNotificationBringsTheWindowForward()
{
    FakeNotificationServer server(false);
    await(DeviceNotifications::message(companionMessage("m1", QStringLiteral("你好"))));
    QCOMPARE(server.shown.size(), 1);
    const uint ours = server.shown.firstKey();
    Q_EMIT server.ActionInvoked(ours + 100, QStringLiteral("default"));
    Q_EMIT server.ActionInvoked(ours, QStringLiteral("default"));
    QTRY_COMPARE(m_activations, 1);
    QTest::qWait(100);
    QCOMPARE(m_activations, 1);
}

void NotificationsTest::clearClosesWhatIsStillShown()
{
    FakeNotificationServer server(false);
    for (const char *id : {"m1", "m2", "m3"})
        await(DeviceNotifications::message(companionMessage(id, QStringLiteral("你好"))));
    const QList<uint> ids = server.shown.keys();
    QCOMPARE(ids.size(), 3);
    // The user dismissed one already.
    Q_EMIT server.NotificationClosed(ids[1], 2);
    QTest::qWait(100);
    await(DeviceNotifications::clear());
    QList<uint> closed = server.closed;
    std::sort(closed.begin(), closed.end());
    QCOMPARE(closed, (QList<uint> {ids[0], ids[2]}));
    await(DeviceNotifications::clear());
    QCOMPARE(server.closed.size(), 2);
}

void NotificationsTest::aMissingServerIsNoError()
{
    QCOMPARE(await(DeviceNotifications::test()), QStringLiteral("error"));
    await(DeviceNotifications::message(companionMessage("m1", QStringLiteral("你好"))));
    await(DeviceNotifications::clear());
    // A server that comes up later is found.
    FakeNotificationServer server(false);
    QCOMPARE(await(DeviceNotifications::test()), QStringLiteral("sent"));
    QCOMPARE(server.shown.first().body, QStringLiteral("通知已经准备好了"));
}

void NotificationsTest::companionRepliesOfTheSessionAreNotified()
{
    DevServerProcess devserver({QStringLiteral("--user"), QStringLiteral("alice:alice-pass-1"),
                                QStringLiteral("--companion-delay-ms"), QStringLiteral("20")});
    QVERIFY2(devserver.start(), qPrintable(devserver.errors()));
    FakeNotificationServer server(false);
    MemoryPlatform device;
    auto *client = new ChatClient(device.random, devserver.origin());
    await(client->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
    Session session(device.platform(), client);
    session.addPart(std::make_unique<NotificationsPart>(session));
    await(session.store().initialize());

    await(session.store().send(QStringLiteral("在吗"), std::nullopt));
    QTRY_VERIFY_WITH_TIMEOUT(server.shown.size() == 1, 10000);
    QVERIFY(server.shown.first().body.contains(QStringLiteral("在吗")));

    // Coming back to the app takes it away.
    session.resumed();
    QTRY_COMPARE(server.closed, QList<uint> {server.shown.firstKey()});
    session.dispose();
}

// A class of the timetable the campus sync left on the device holds the companion's messages
// back until it ends; then one notification sums them up, and later ones follow the private
// choice as it is by then. Coming back to the app starts the count again.
void NotificationsTest::quietDuringClassSumsUpWhenTheClassEnds()
{
    DevServerProcess devserver({QStringLiteral("--test-control"), QStringLiteral("--user"),
                                QStringLiteral("alice:alice-pass-1"),
                                QStringLiteral("--companion-delay-ms"), QStringLiteral("20")});
    QVERIFY2(devserver.start(), qPrintable(devserver.errors()));
    FakeNotificationServer server(false);
    MemoryPlatform device;
    device.preferences->setBoolean(NotificationChoices::quietDuringClassKey, true);
    auto *client = new ChatClient(device.random, devserver.origin());
    await(client->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
    CampusDevServer::storeLogin(device, client->origin(),
                                QStringLiteral("11111111-2222-4333-8444-555555555555"));
    Session session(device.platform(), client);
    QDateTime now(QDate(2026, 9, 7), QTime(9, 0));
    NotificationsOptions options;
    options.clock = [&now] {
        return now;
    };
    options.recheck = 20ms;
    auto part = std::make_unique<NotificationsPart>(session, std::move(options));
    NotificationsPart *notifications = part.get();
    session.addPart(std::move(part));

    campus::CampusAccount &account = session.campus()->account();
    await(account.load());
    QVERIFY(await(account.setTimetableAccess(true, false)));
    ScriptedVisitor visitor;
    visitor.answer = [](const campus::TquVisitRequest &) {
        campus::TquVisitResult result;
        result.data = json {{"year", 2026},
                            {"semester", 1},
                            {"week_one_monday", "2026-09-07"},
                            {"kbList",
                             json::array({{{"kcmc", "高等数学"},
                                           {"xqj", "1"},
                                           {"jcs", "1-2"},
                                           {"zcd", "1-16周"},
                                           {"kssj", "08:00"},
                                           {"jssj", "09:40"}}})}};
        return std::optional<campus::TquVisitResult>(result);
    };
    QVERIFY(await(account.syncTimetable(visitor)));
    await(session.store().initialize());

    await(session.store().send(QStringLiteral("第一条"), std::nullopt));
    QTRY_COMPARE_WITH_TIMEOUT(notifications->held(), 1, 10000);
    await(session.store().send(QStringLiteral("第二条"), std::nullopt));
    QTRY_COMPARE_WITH_TIMEOUT(notifications->held(), 2, 10000);
    QVERIFY(server.shown.isEmpty());

    now = QDateTime(QDate(2026, 9, 7), QTime(9, 40));
    QTRY_COMPARE(server.shown.size(), 1);
    QCOMPARE(server.shown.first().body, QStringLiteral("上课期间芷岫发来 2 条消息"));
    QCOMPARE(notifications->held(), 0);

    device.preferences->setBoolean(NotificationChoices::showContentKey, false);
    await(session.store().send(QStringLiteral("第三条"), std::nullopt));
    QTRY_COMPARE_WITH_TIMEOUT(server.shown.size(), 2, 10000);
    QCOMPARE(server.shown.last().body, QStringLiteral("发来了一条新消息"));

    // Back in the app during next week's class, the user has seen what came so far.
    now = QDateTime(QDate(2026, 9, 14), QTime(8, 30));
    await(session.store().send(QStringLiteral("第四条"), std::nullopt));
    QTRY_COMPARE_WITH_TIMEOUT(notifications->held(), 1, 10000);
    session.resumed();
    QCOMPARE(notifications->held(), 0);
    await(session.store().send(QStringLiteral("第五条"), std::nullopt));
    QTRY_COMPARE_WITH_TIMEOUT(notifications->held(), 1, 10000);
    now = QDateTime(QDate(2026, 9, 14), QTime(9, 40));
    QTRY_COMPARE(server.shown.size(), 3);
    QCOMPARE(server.shown.last().body, QStringLiteral("上课期间芷岫发来 1 条消息"));
    session.dispose();
}

void NotificationsTest::nothingAfterTheRelease()
{
    FakeNotificationServer server(false);
    QCOMPARE(await(DeviceNotifications::test()), QStringLiteral("sent"));
    DeviceNotifications::disposeWindows();
    QCOMPARE(await(DeviceNotifications::test()), QStringLiteral("sent"));
    await(DeviceNotifications::message(companionMessage("m2", QStringLiteral("你好"))));
    QCOMPARE(server.shown.size(), 1);
}

QTEST_MAIN(NotificationsTest)
#include "notifications_test.moc"
