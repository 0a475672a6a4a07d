// The campus service check against the devserver, with campus visits that fail at once: which
// service states lead to a visit, and when a failed visit is tried again.

#include "campus/tqu_browser_controller.h"
#include "conversation_host.h"
#include "scripted_server.h"

#include <QtTest>

#include <QApplication>

using namespace zhixiu;
using namespace zhixiu::testing;
using campus::CampusConnectionsOptions;
using json = nlohmann::ordered_json;

// Drives a CampusConnections object and reads the outcome from a visit counter, the object's
// suppressed and dismissed records and the state stored on the server. The visits can't succeed:
// options() supplies a controller factory that counts the call and throws. Two tests run against
// the devserver, the third against a scripted server whose answers it writes itself. In all three
// the campus login goes into the store before the object is made, as its constructor starts a
// check. Time is a member that the tests set, so pauses pass without waiting.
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

private:
    CampusConnectionsOptions options();
    // This device's campus login as a stored record, as a first login leaves it.
    void establish(const QString &sourceId, const QString &origin = {});
    QString suppressedKey();

    MemoryPlatform m_platform;
    ConversationHost m_host;
    // Raised by the controller factory in options(), so it counts attempted visits, not finished
    // ones.
    int m_visits = 0;
    // What the checks take for the present time; moving it forward stands in for waiting out a
    // pause.
    QDateTime m_now;
};

// QtTest runs this before every test function and every data row, so a login stored for one row
// can't turn up in the next.
void CampusConnectionsTest::init()
{
    m_platform = MemoryPlatform();
    // The null check lets the failure message be built even when the start ended without a server.
    QVERIFY2(m_host.start(m_platform), m_host.server ? qPrintable(m_host.server->errors()) : "");
    m_visits = 0;
    m_now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
}

void CampusConnectionsTest::cleanup()
{
    m_host.stop();
    drain();
}

// The lambdas hold this test object by pointer, so the options must not outlive it. With an
// interval of an hour no periodic check falls into a test: what runs is the check at construction
// and those a test asks for.
CampusConnectionsOptions CampusConnectionsTest::options()
{
    CampusConnectionsOptions options;
    options.interval = std::chrono::hours(1);
    options.clock = [this] {
        return m_now;
    };
    options.page.makeController = [this]() -> std::unique_ptr<campus::TquBrowserController> {
        // Counted before the throw, otherwise a failed visit would leave no trace here.
        ++m_visits;
        throw std::runtime_error("no browser in this test");
    };
    return options;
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
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("serviceSource");
    QTest::addColumn<int>("visits");
    const QString own = QStringLiteral("device-a");
    const QString login = QStringLiteral("login_required");
    // The base case; each later row changes one of its conditions, and only the verification row
    // still expects a visit.
    QTest::newRow("login required") << true << login << own << 1;
    QTest::newRow("verification required")
        << true << QStringLiteral("verification_required") << own << 1;
    QTest::newRow("another device's connection")
        << true << login << QStringLiteral("device-b") << 0;
    QTest::newRow("school unavailable") << true << QStringLiteral("school_unavailable") << own << 0;
    QTest::newRow("connected") << true << QStringLiteral("connected") << own << 0;
    QTest::newRow("no campus login here") << false << login << own << 0;
}

void CampusConnectionsTest::visitsOnlyThisDevicesTroubles()
{
    QFETCH(bool, loggedIn);
    QFETCH(QString, state);
    QFETCH(QString, serviceSource);
    QFETCH(int, visits);
    // Has to come before connect(), whose first check would otherwise find no login on this
    // device.
    if (loggedIn)
        establish(QStringLiteral("device-a"));
    m_host.handOver("study_status", QStringLiteral("device-a"), QStringLiteral("JSESSIONID=a1"));
    // Set after the hand-over, so that the row's state is the one the check reads.
    m_host.setState("study_status", state.toUtf8().constData(), serviceSource);

    // The first check runs as the object is made.
    campus::CampusConnections &connections = m_host.connect(m_platform, options());
    // A count of zero visits proves something only once the check has ended.
    QVERIFY(QTest::qWaitFor([&] { return !connections.running(); }, 30'000));
    QCOMPARE(m_visits, visits);
    // A failed visit leaves a pause for the service's version, a service that was passed over
    // leaves none.
    QCOMPARE(connections.suppressed().contains(suppressedKey()), visits > 0);
    // Only a failure happened here, and that must not be recorded as the user's refusal.
    QCOMPARE(connections.dismissed(), std::nullopt);
    QVERIFY(!m_host.window->findChild<QWidget *>(QStringLiteral("campus-visit")));
    QCOMPARE(m_host.window->focusWidget(), m_host.input);
    // The service was left as it was.
    QCOMPARE(m_host.stored("study_status")["state"], json(state.toStdString()));
}

void CampusConnectionsTest::failedVisitWaitsForItsVersionsPause()
{
    establish(QStringLiteral("device-a"));
    m_host.handOver("study_status", QStringLiteral("device-a"), QStringLiteral("JSESSIONID=a1"));
    m_host.setState("study_status", "login_required");
    // Kept apart because m_now moves on, while the expected times count from the first check.
    const QDateTime start = m_now;
    campus::CampusConnections &connections = m_host.connect(m_platform, options());
    QVERIFY(QTest::qWaitFor([&] { return !connections.running(); }, 30'000));
    QCOMPARE(m_visits, 1);
    const QString first = suppressedKey();
    QCOMPARE(connections.suppressed().value(first), start.addSecs(120));

    struct Step
    {
        qint64 seconds;
        int visits;
    };
    // The first failure pauses until second 120. At 119 the count stays 1; at 121 a second visit
    // fails and pauses until 241; at 150 that new pause still holds, so the count stays 2.
    for (const Step step : {Step {119, 1}, Step {121, 2}, Step {150, 2}}) {
        m_now = start.addSecs(step.seconds);
        await(connections.check());
        QCOMPARE(m_visits, step.visits);
    }
    // 121 + 120: the pause runs from the latest failure, not from the first.
    QCOMPARE(connections.suppressed().value(first), start.addSecs(241));

    // A new grant is a new version: its trouble is visited at once.
    m_host.handOver("study_status", QStringLiteral("device-a"), QStringLiteral("JSESSIONID=a2"));
    m_host.setState("study_status", "login_required");
    // The clock still stands at second 150, inside the old version's pause, so the third visit
    // below can only be due to the new key.
    QVERIFY(suppressedKey() != first);
    await(connections.check());
    QCOMPARE(m_visits, 3);
    QCOMPARE(connections.dismissed(), std::nullopt);
    QCOMPARE(m_host.stored("study_status")["cookies"], json("JSESSIONID=a2"));
}

void CampusConnectionsTest::oddAnswersAreReadTolerantly_data()
{
    QTest::addColumn<QByteArray>("services");
    QTest::addColumn<QByteArray>("me");
    QTest::addColumn<QString>("visited");
    // Nested braces whose items are all pairs starting with a string become a JSON object, which
    // is why lists in the rows are spelled out with json::array.
    const auto text = [](const json &value) {
        return QByteArray::fromStdString(value.dump());
    };
    // Complete enough to cause a visit by itself, as the row that expects messages:v7 shows; other
    // rows spoil one part of it or of the account.
    const json trouble {{"enabled", true},
                        {"state", "login_required"},
                        {"version", "v7"},
                        {"source_id", "device-a"}};
    const QByteArray alice = text({{"username", "alice"}});
    QTest::newRow("a list") << text(json::array()) << alice << QString();
    // Three near misses: a string in place of the object, "true" as text, and the state wrapped in
    // a list.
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
    // ordered_json keeps the order of insertion, so the number is sent first and must not stop the
    // reading of the member after it.
    QTest::newRow("an odd member before a trouble")
        << text({{"study_status", 7}, {"messages", trouble}}) << alice
        << QStringLiteral("messages:v7");
    QTest::newRow("an account without a name")
        << text({{"messages", trouble}}) << text({{"username", 5}}) << QString();
}

void CampusConnectionsTest::oddAnswersAreReadTolerantly()
{
    QFETCH(QByteArray, services);
    QFETCH(QByteArray, me);
    QFETCH(QString, visited);
    ScriptedServer service;
    // Every request that isn't for the account gets the services answer.
    service.script = [&](const ReceivedRequest &request) {
        return ScriptedReply {200, request.target.startsWith("/api/auth/me") ? me : services};
    };
    ChatClient client(m_platform.random, service.base());
    client.restoreSignIn(QStringLiteral("tok"));
    establish(QStringLiteral("device-a"), client.origin());
    // Turns null when the screen is destroyed, so the callback below can report that without
    // touching a dead widget.
    QPointer<QWidget> mounted = m_host.screen;
    // Made directly in order to use the scripted server's client. Being declared last, it is
    // destroyed before the client and the server it talks to.
    campus::CampusConnections connections(
        client, m_platform.platform(), m_host.screen, [mounted] { return !mounted.isNull(); },
        options());
    QVERIFY(QTest::qWaitFor([&] { return !connections.running(); }, 30'000));
    QCOMPARE(m_visits, visited.isEmpty() ? 0 : 1);
    QCOMPARE(connections.suppressed().keys(),
             visited.isEmpty() ? QStringList() : QStringList {visited});
    // Rules out that a row without visits passes merely because the server was never asked.
    QVERIFY(!service.received.isEmpty());
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    CampusConnectionsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_connections_test.moc"
