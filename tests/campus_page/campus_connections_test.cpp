// The campus service check against the devserver, with campus visits that fail at once or run
// over a web engine in memory: which service states lead to a visit, when a failed visit is tried
// again, and how a visit ends when its screen goes or another screen wants the browser.

#include "../campus/fake_web_engine.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_controller.h"
#include "campus_page/visit_overlay.h"
#include "conversation_host.h"
#include "scripted_server.h"
#include "service/detached_task.h"
#include "ui/announcer.h"
#include "ui/page.h"

#include <QtTest>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

using namespace zhixiu;
using namespace zhixiu::testing;
using campus::CampusConnectionsOptions;
using zhixiu::CampusPartOptions;
using json = nlohmann::ordered_json;

class CampusConnectionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void visitsOnlyThisDevicesTroubles_data();
    void visitsOnlyThisDevicesTroubles();
    void failedVisitWaitsForItsVersionsPause();
    void oddAnswersAreReadTolerantly_data();
    void oddAnswersAreReadTolerantly();
    void visitsOnlyOverTheConversation();
    void promptLeavesTheFocusAndHidesTheConversation();
    void disposingThePromptEndsTheRepair();
    void repairMakesWayForAScreenWantingTheBrowser();

private:
    CampusConnectionsOptions options();
    // Visits over a web engine in memory whose pages the test shows.
    CampusConnectionsOptions engineOptions();
    // A repair of study_status that has begun: the visit runs and its engine is loading.
    void startRepair();
    CampusPartOptions partOptions();
    // This device's campus login as a stored record, as a first login leaves it.
    void establish(const QString &sourceId, const QString &origin = {});
    QString suppressedKey();

    MemoryPlatform m_platform;
    ConversationHost m_host;
    QTemporaryDir m_temp;
    testing::FakeWebEngine *m_engine = nullptr;
    // Raised by the controller factory in options(), so it counts attempted visits, not finished
    // ones.
    int m_visits = 0;
    // What the checks take for the present time; moving it forward stands in for waiting out a
    // pause.
    QDateTime m_now;
};

void CampusConnectionsTest::init()
{
    m_platform = MemoryPlatform();
    QVERIFY2(m_host.start(m_platform), m_host.server ? qPrintable(m_host.server->errors()) : "");
    m_visits = 0;
    m_engine = nullptr;
    m_now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
}

void CampusConnectionsTest::cleanup()
{
    m_host.stop();
    QVERIFY(QTest::qWaitFor([] { return !campus::TquBrowserController::active(); }, 10'000));
    await(campus::TquSession::finishPendingOperations());
    drain();
}

CampusPartOptions CampusConnectionsTest::partOptions()
{
    CampusPartOptions options;
    options.interval = std::chrono::hours(1);
    options.account.clock = [this] {
        return m_now;
    };
    return options;
}

CampusConnectionsOptions CampusConnectionsTest::options()
{
    CampusConnectionsOptions options;
    options.clock = [this] {
        return m_now;
    };
    options.page.makeController = [this]() -> std::unique_ptr<campus::TquBrowserController> {
        ++m_visits;
        throw std::runtime_error("no browser in this test");
    };
    return options;
}

CampusConnectionsOptions CampusConnectionsTest::engineOptions()
{
    CampusConnectionsOptions options;
    options.clock = [this] {
        return m_now;
    };
    options.page.settleDelay = std::chrono::milliseconds(1);
    options.page.recheckDelay = std::chrono::milliseconds(5);
    options.page.asset = [](const QString &name) -> QString {
        return QStringLiteral("/*") + name + QStringLiteral("*/");
    };
    options.page.makeController = [this] {
        ++m_visits;
        auto engine = std::make_unique<testing::FakeWebEngine>();
        m_engine = engine.get();
        // The school's CAS page shows its form; no saved password, so no login script starts.
        m_engine->script = [](const QString &script) -> QVariant {
            if (script.contains(u"zhixiuLogin("))
                return false;
            if (script.startsWith(u"Array.from(document.querySelectorAll('input[type="))
                return true;
            return {};
        };
        campus::TquBrowserOptions browser;
        browser.tempDirectory = m_temp.path();
        return std::make_unique<campus::TquBrowserController>(std::move(engine), browser);
    };
    return options;
}

void CampusConnectionsTest::startRepair()
{
    establish(QStringLiteral("device-a"));
    m_host.makePart(m_platform, partOptions());
    m_host.grantHere(m_platform, "study_status", QStringLiteral("JSESSIONID=stale"));
    m_host.setState("study_status", "login_required");
    campus::CampusConnections &connections = m_host.connect(m_platform, engineOptions());
    QVERIFY(QTest::qWaitFor(
        [&] { return connections.visit() && m_engine && !m_engine->loaded.isEmpty(); }, 10'000));
}

// Writes the record straight into the secure store, under the key a TquSession derives for this
// origin and user. An empty origin means the devserver's client; a test with its own server has to
// pass that server's origin, or the login is filed under another key.
void CampusConnectionsTest::establish(const QString &sourceId, const QString &origin)
{
    const campus::TquSession session(origin.isEmpty() ? m_host.client->origin() : origin,
                                     QStringLiteral("alice"), m_platform.secureStore,
                                     m_platform.random);
    const QString record = QString::fromStdString(json {
        {"source_id", sourceId.toStdString()},
        {"cookies", json::object()},
        {"consent_version", "tqu-timetable-v1"}}.dump());
    m_platform.secureStore->values.insert(session.storageKey(), record);
}

// Builds the key under which a pause is kept, from the version the devserver reports now, so the
// result changes when the version does. dump() writes a number bare: version 3 would give
// study_status:3.
QString CampusConnectionsTest::suppressedKey()
{
    const json version
        = m_host.call(QStringLiteral("/api/campus/tqu/services"))["study_status"]["version"];
    return QStringLiteral("study_status:") + QString::fromStdString(version.dump());
}

void CampusConnectionsTest::visitsOnlyThisDevicesTroubles_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("grantedHere");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("serviceSource");
    QTest::addColumn<int>("visits");
    const QString own = QStringLiteral("device-a");
    const QString login = QStringLiteral("login_required");
    QTest::newRow("login required") << true << true << login << own << 1;
    QTest::newRow("verification required")
        << true << true << QStringLiteral("verification_required") << own << 1;
    QTest::newRow("another device's connection")
        << true << true << login << QStringLiteral("device-b") << 0;
    QTest::newRow("school unavailable")
        << true << true << QStringLiteral("school_unavailable") << own << 0;
    QTest::newRow("connected") << true << true << QStringLiteral("connected") << own << 0;
    QTest::newRow("no campus login here") << false << false << login << own << 0;
    // The service names this device's source id, but this device never granted it.
    QTest::newRow("the service's word alone") << true << false << login << own << 0;
}

void CampusConnectionsTest::visitsOnlyThisDevicesTroubles()
{
    QFETCH(bool, loggedIn);
    QFETCH(bool, grantedHere);
    QFETCH(QString, state);
    QFETCH(QString, serviceSource);
    QFETCH(int, visits);
    if (loggedIn)
        establish(QStringLiteral("device-a"));
    m_host.makePart(m_platform, partOptions());
    if (grantedHere)
        m_host.grantHere(m_platform, "study_status", QStringLiteral("JSESSIONID=a1"));
    else
        m_host.handOver("study_status", QStringLiteral("device-a"),
                        QStringLiteral("JSESSIONID=a1"));
    m_host.setState("study_status", state.toUtf8().constData(), serviceSource);

    // The first check runs as the screen hands its visitor over.
    m_host.connect(m_platform, options());
    CampusPart &part = *m_host.part;
    QVERIFY(QTest::qWaitFor([&] { return !part.checking(); }, 30'000));
    QCOMPARE(m_visits, visits);
    QCOMPARE(part.account().suppressed().contains(suppressedKey()), visits > 0);
    QCOMPARE(part.account().dismissed(), std::nullopt);
    QVERIFY(!m_host.window->findChild<QWidget *>(QStringLiteral("campus-visit")));
    QCOMPARE(m_host.window->focusWidget(), m_host.input);
    // The service was left as it was.
    QCOMPARE(m_host.stored("study_status")["state"], json(state.toStdString()));
}

void CampusConnectionsTest::failedVisitWaitsForItsVersionsPause()
{
    establish(QStringLiteral("device-a"));
    m_host.makePart(m_platform, partOptions());
    m_host.grantHere(m_platform, "study_status", QStringLiteral("JSESSIONID=a1"));
    m_host.setState("study_status", "login_required");
    const QDateTime start = m_now;
    m_host.connect(m_platform, options());
    CampusPart &part = *m_host.part;
    campus::CampusAccount &account = part.account();
    QVERIFY(QTest::qWaitFor([&] { return !part.checking(); }, 30'000));
    QCOMPARE(m_visits, 1);
    const QString first = suppressedKey();
    QCOMPARE(account.suppressed().value(first), start.addSecs(120));

    struct Step
    {
        qint64 seconds;
        int visits;
    };
    for (const Step step : {Step {119, 1}, Step {121, 2}, Step {150, 2}}) {
        m_now = start.addSecs(step.seconds);
        await(part.check());
        QCOMPARE(m_visits, step.visits);
    }
    QCOMPARE(account.suppressed().value(first), start.addSecs(241));

    // A new grant is a new version: its trouble is visited at once.
    m_host.grantHere(m_platform, "study_status", QStringLiteral("JSESSIONID=a2"));
    m_host.setState("study_status", "login_required");
    QVERIFY(suppressedKey() != first);
    await(part.check());
    QCOMPARE(m_visits, 3);
    QCOMPARE(account.dismissed(), std::nullopt);
    QCOMPARE(m_host.stored("study_status")["cookies"], json("JSESSIONID=a2"));
}

void CampusConnectionsTest::oddAnswersAreReadTolerantly_data()
{
    QTest::addColumn<QByteArray>("services");
    QTest::addColumn<QByteArray>("me");
    QTest::addColumn<QString>("visited");
    const auto text = [](const json &value) {
        return QByteArray::fromStdString(value.dump());
    };
    const json trouble {
        {"enabled", true}, {"state", "login_required"}, {"version", 7}, {"source_id", "device-a"}};
    const QByteArray alice = text({{"username", "alice"}});
    QTest::newRow("a list") << text(json::array()) << alice << QString();
    QTest::newRow("members of other types")
        << text({{"study_status", "login_required"},
                 {"messages",
                  {{"enabled", "true"}, {"state", "login_required"}, {"source_id", "device-a"}}},
                 {"empty_classroom",
                  {{"enabled", true},
                   {"state", json::array({"login_required"})},
                   {"source_id", "device-a"}}}})
        << alice << QString();
    json numbered = trouble;
    numbered["source_id"] = 12;
    QTest::newRow("a source id that is a number")
        << text({{"study_status", numbered}}) << alice << QString();
    QTest::newRow("an odd member before a trouble")
        << text({{"study_status", 7}, {"messages", trouble}}) << alice
        << QStringLiteral("messages:7");
    QTest::newRow("an account without a name")
        << text({{"messages", trouble}}) << text({{"username", 5}}) << QString();
}

void CampusConnectionsTest::oddAnswersAreReadTolerantly()
{
    QFETCH(QByteArray, services);
    QFETCH(QByteArray, me);
    QFETCH(QString, visited);
    ScriptedServer service;
    service.script = [&](const ReceivedRequest &request) {
        return ScriptedReply {200, request.target.startsWith("/api/auth/me") ? me : services};
    };
    ChatClient client(m_platform.random, service.base());
    client.restoreSignIn(QStringLiteral("tok"));
    establish(QStringLiteral("device-a"), client.origin());
    CampusPart &part = m_host.makePart(m_platform, partOptions(), &client);
    // This device granted every service it may be asked to repair.
    await(part.account().load());
    for (const char *key : {"study_status", "messages", "empty_classroom"})
        await(part.account().connectService(*ScriptedVisitor::handingOver(QStringLiteral("a=1")),
                                            QString::fromLatin1(key)));
    m_host.connect(m_platform, options());
    QVERIFY(QTest::qWaitFor([&] { return !part.checking(); }, 30'000));
    QCOMPARE(m_visits, visited.isEmpty() ? 0 : 1);
    QCOMPARE(part.account().suppressed().keys(),
             visited.isEmpty() ? QStringList() : QStringList {visited});
    QVERIFY(!service.received.isEmpty());
}

// With another page over the conversation nothing is visited; once it has gone the visit comes.
void CampusConnectionsTest::visitsOnlyOverTheConversation()
{
    establish(QStringLiteral("device-a"));
    m_host.makePart(m_platform, partOptions());
    m_host.grantHere(m_platform, "study_status", QStringLiteral("JSESSIONID=a1"));
    m_host.setState("study_status", "login_required");
    auto *page = new ui::Page(QStringLiteral("设置"));
    runDetached([](ui::Navigator *navigator, ui::Page *pushed) -> QCoro::Task<void> {
        co_await navigator->push(pushed);
    }(m_host.navigator, page));
    QVERIFY(QTest::qWaitFor([&] { return !m_host.navigator->pages().isEmpty(); }, 5000));
    m_host.connect(m_platform, options());
    CampusPart &part = *m_host.part;
    QVERIFY(QTest::qWaitFor([&] { return !part.checking(); }, 30'000));
    QCOMPARE(m_visits, 0);
    QVERIFY(part.account().suppressed().isEmpty());
    page->close();
    QVERIFY(QTest::qWaitFor([&] { return m_host.navigator->pages().isEmpty(); }, 5000));
    await(part.check());
    QCOMPARE(m_visits, 1);
}

// The prompt comes over the conversation without taking the keyboard, says what it is for, and
// lets nothing of the conversation show through.
void CampusConnectionsTest::promptLeavesTheFocusAndHidesTheConversation()
{
    auto *words = new QLabel(QStringLiteral("对话里的文字对话里的文字"), m_host.screen);
    QFont font = words->font();
    font.setPointSize(28);
    words->setFont(font);
    words->setGeometry(0, 0, 600, 80);
    words->show();
    // Like the browser screen's own upper rows: a control on a background of nothing.
    auto *content = new QWidget;
    auto *cancel = new QPushButton(QStringLiteral("取消验证"), content);
    cancel->move(600, 300);
    auto *overlay = new campus::VisitOverlay(m_host.screen, content);
    QVERIFY(overlay->covered());
    QCOMPARE(m_host.window->focusWidget(), m_host.input);

    const QString name = QStringLiteral("学业状态需要重新登录学校账号");
    overlay->uncover(name);
    QVERIFY(!overlay->covered());
    QCOMPARE(m_host.window->focusWidget(), m_host.input);
    QCOMPARE(overlay->accessibleName(), name);
    QVERIFY(ui::liveRegion(m_host.input));
    QCOMPARE(QAccessible::queryAccessibleInterface(ui::liveRegion(m_host.input))
                 ->text(QAccessible::Name),
             name);
    QTest::keyClick(m_host.input, Qt::Key_Space);
    QCOMPARE(m_host.input->text(), QStringLiteral(" "));

    const QImage shot = m_host.screen->grab(words->geometry()).toImage();
    const QRgb background = shot.pixel(0, 0);
    int differing = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            differing += shot.pixel(x, y) != background;
    QCOMPARE(differing, 0);
    delete overlay;
}

// The conversation screen goes while the prompt shows: the prompt goes with it and the repair
// ends without a hand-over.
void CampusConnectionsTest::disposingThePromptEndsTheRepair()
{
    startRepair();
    campus::CampusConnections &connections = *m_host.connections;
    CampusPart &part = *m_host.part;
    const json before = m_host.stored("study_status");
    const std::size_t logged = part.account().uploads().size();
    QVERIFY(m_engine->show(QUrl(QStringLiteral("https://") + campus::schoolHosts().cas
                                + QStringLiteral("/authserver/login"))));
    auto overlay = [this] {
        return m_host.window->findChild<campus::VisitOverlay *>(QStringLiteral("campus-visit"));
    };
    QVERIFY(QTest::qWaitFor([&] { return overlay() && !overlay()->covered(); }, 10'000));

    connections.dispose();
    QVERIFY(!overlay());
    QVERIFY(!connections.visit());
    QVERIFY(QTest::qWaitFor([&] { return !part.checking(); }, 10'000));
    QVERIFY(QTest::qWaitFor([] { return !campus::TquBrowserController::active(); }, 10'000));
    QCOMPARE(m_host.stored("study_status"), before);
    QCOMPARE(part.account().uploads().size(), logged);
    QCOMPARE(part.account().dismissed(), std::nullopt);
    QCOMPARE(m_host.window->focusWidget(), m_host.input);
}

// A hidden repair gives the browser up to a campus screen that waits for it: it ends unseen
// without a result or a hand-over, and comes again after its pause.
void CampusConnectionsTest::repairMakesWayForAScreenWantingTheBrowser()
{
    startRepair();
    CampusPart &part = *m_host.part;
    const json before = m_host.stored("study_status");
    const std::size_t logged = part.account().uploads().size();
    const QDateTime start = m_now;

    int other = 0;
    auto acquired = std::make_shared<std::optional<bool>>();
    runDetached(
        [](const void *owner, std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<void> {
            QCoro::Task<bool> acquiring = campus::TquSession::acquireBrowser(
                owner, std::make_shared<SharedOutcome<>>(), [] { return true; });
            *into = co_await acquiring;
        }(&other, acquired));
    QVERIFY(QTest::qWaitFor([&] { return acquired->has_value(); }, 10'000));
    QVERIFY(acquired->value());
    campus::TquSession::releaseBrowser(&other);
    QVERIFY(QTest::qWaitFor([&] { return !part.checking(); }, 10'000));
    QVERIFY(!m_host.connections->visit());
    QVERIFY(!m_host.window->findChild<QWidget *>(QStringLiteral("campus-visit")));
    QCOMPARE(m_host.stored("study_status"), before);
    QCOMPARE(part.account().uploads().size(), logged);
    QCOMPARE(part.account().dismissed(), std::nullopt);
    QCOMPARE(part.account().suppressed().value(suppressedKey()), start.addSecs(120));

    m_now = start.addSecs(119);
    await(part.check());
    QCOMPARE(m_visits, 1);
    m_now = start.addSecs(121);
    runDetached(part.check());
    QVERIFY(QTest::qWaitFor([&] { return m_visits == 2 && m_host.connections->visit(); }, 10'000));
    m_host.connections->dispose();
    QVERIFY(QTest::qWaitFor([&] { return !part.checking(); }, 10'000));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    CampusConnectionsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_connections_test.moc"
