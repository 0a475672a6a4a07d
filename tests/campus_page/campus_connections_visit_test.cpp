// The campus repairs end to end: the devserver, the real web engine and the simulated
// university. A hidden visit repairs a service with a saved password; without one the user is
// asked over the conversation and may cancel.

#include "campus/tqu_browser_controller.h"
#include "campus/tqu_web_engine_library.h"
#include "campus_page/tqu_browser_page.h"
#include "conversation_host.h"
#include "service/detached_task.h"
#include "tqu_sim_process.h"
#include "ui/announcer.h"
#include "ui/page.h"
#include "ui/switch_row.h"

#include <QtTest>

#include <QAccessible>
#include <QApplication>
#include <QToolButton>

using namespace zhixiu;
using namespace zhixiu::testing;
using campus::CampusConnections;
using campus::TquBrowserController;
using campus::TquBrowserPage;
using json = nlohmann::ordered_json;

namespace {

// Runs hidden and visible campus visits in a real browser and checks what the user sees, what the
// simulated university is asked and what the devserver ends up storing. A test first logs in by
// hand through connectByHand(), which leaves a stale cookie with the service, then marks the
// service as needing a login and lets a CampusConnections object react. waitForVisit() follows the
// visit and notes on the way whether it wanted the user, was uncovered or took input. The browser
// controller is shared by the whole process, so one visit or login page has to let go of it before
// the next test begins.
constexpr int kWaitMs = 60'000;
// init() registers this account with the simulator and connectByHand() types it into the form, so
// both must use the same pair.
const QString kUser = QStringLiteral("2023001");
const QString kPassword = QStringLiteral("tqu-Pass-7");

// Waits for a pushed page to close and stores its result. The pointer is shared and taken by
// value, so the coroutine keeps the target alive even if the test function has already returned
// after a failed check.
QCoro::Task<void> pushing(ui::Navigator *navigator, ui::Page *page,
                          std::shared_ptr<std::optional<std::optional<QVariant>>> into)
{
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page);
    *into = co_await pushed;
}

// The page pointer goes null once the page is deleted, while the result stays readable.
struct Pushed
{
    QPointer<ui::Page> page;
    // The outer optional is empty while the page is open; the inner one is what the page returned,
    // and may itself be empty.
    std::shared_ptr<std::optional<std::optional<QVariant>>> result
        = std::make_shared<std::optional<std::optional<QVariant>>>();
};

} // namespace

class CampusConnectionsVisitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void repairsUnseenThenAsks();

private:
    Pushed push(ui::Page *page);
    campus::CampusConnectionsOptions options();
    // A first campus login by hand, then this device hands the study status session over.
    void connectByHand(bool remember);
    QWidget *overlay() const;
    // Waits until the running visit wants the user (or, with false, until no visit runs);
    // notes in m_wanted whether any visit wanted the user meanwhile.
    bool waitForVisit(bool wantsUser);

    // Started once for all tests; init() only resets it.
    TquSimProcess m_sim;
    MemoryPlatform m_platform;
    ConversationHost m_host;
    std::shared_ptr<campus::TquSession> m_session;
    QDateTime m_now;
    // This flag and the next two are set in waitForVisit() and cleared only in init(), so a check
    // at the end of a test covers all its waits so far.
    bool m_wanted = false;
    bool m_uncovered = false;
    bool m_tookInput = false;
};

void CampusConnectionsVisitTest::initTestCase()
{
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errors()));
    QVERIFY(m_sim.prepareWebEngine());
    // The path is a macro which the build has to define.
    campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
}

void CampusConnectionsVisitTest::init()
{
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/reset")).status, 200);
    const QJsonObject account {{QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), kPassword}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/accounts"), account).status, 200);
    m_platform = MemoryPlatform();
    QVERIFY2(m_host.start(m_platform), m_host.server ? qPrintable(m_host.server->errors()) : "");
    m_session = m_host.session(m_platform);
    m_now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    CampusPartOptions partOptions;
    partOptions.interval = std::chrono::hours(1);
    partOptions.account.clock = [this] {
        return m_now;
    };
    m_host.makePart(m_platform, partOptions);
    m_wanted = false;
    m_uncovered = false;
    m_tookInput = false;
}

// Stops the host first, then waits for the browser to be released; a controller still active would
// be met by the next test.
void CampusConnectionsVisitTest::cleanup()
{
    m_host.stop();
    QVERIFY(QTest::qWaitFor([] { return !TquBrowserController::active(); }, kWaitMs));
    drain();
}

// Returns at once, with the page still open; the caller polls the result, which pushing() fills in
// later.
Pushed CampusConnectionsVisitTest::push(ui::Page *page)
{
    Pushed pushed;
    pushed.page = page;
    runDetached(pushing(m_host.navigator, page, pushed.result));
    return pushed;
}

campus::CampusConnectionsOptions CampusConnectionsVisitTest::options()
{
    campus::CampusConnectionsOptions options;
    options.clock = [this] {
        return m_now;
    };
    return options;
}

// Null when no visit is mounted. Looks only at the screen's own children, where the holder of a
// visit sits.
QWidget *CampusConnectionsVisitTest::overlay() const
{
    return m_host.screen->findChild<QWidget *>(QStringLiteral("campus-visit"),
                                               Qt::FindDirectChildrenOnly);
}

bool CampusConnectionsVisitTest::waitForVisit(bool wantsUser)
{
    CampusConnections *connections = m_host.connections.get();
    return QTest::qWaitFor(
        [&] {
            TquBrowserPage *visit = connections->visit();
            if (visit && visit->wantsUser())
                m_wanted = true;
            if (QWidget *holder = overlay(); holder && holder->isEnabled())
                m_uncovered = true;
            // While the visit works unseen, clicks and typing stay with the conversation.
            QWidget *holder = overlay();
            if (holder && visit && !visit->wantsUser() && m_host.screen->isVisible()) {
                const QPoint middle
                    = m_host.screen->mapTo(m_host.window.get(), m_host.screen->rect().center());
                for (QWidget *widget :
                     {m_host.window->childAt(middle), m_host.window->focusWidget()}) {
                    if (widget && (widget == holder || holder->isAncestorOf(widget)))
                        m_tookInput = true;
                }
            }
            if (wantsUser)
                return visit && visit->wantsUser() && m_uncovered;
            return !visit && !m_host.part->checking();
        },
        kWaitMs);
}

void CampusConnectionsVisitTest::connectByHand(bool remember)
{
    auto *page = new TquBrowserPage(m_session, m_platform.random, {});
    Pushed login = push(page);
    const auto shows = [&](const QString &name) {
        QWidget *widget = login.page ? login.page->findChild<QWidget *>(name) : nullptr;
        return widget && widget->isVisible();
    };
    QVERIFY(QTest::qWaitFor([&] { return shows(QStringLiteral("campus-manual")); }, kWaitMs));
    if (remember) {
        auto *row = login.page->findChild<ui::SwitchRow *>(QStringLiteral("campus-remember"));
        QVERIFY(row);
        row->toggle()->click();
        QVERIFY(QTest::qWaitFor([&] { return m_session->rememberLogin(); }, kWaitMs));
        QTest::qWait(0);
    }
    QVERIFY(QTest::qWaitFor([&] { return shows(QStringLiteral("campus-manual")); }, kWaitMs));
    runDetached(TquBrowserController::active()->runJavaScript(
        QStringLiteral("document.querySelector('#username').value = '%1';"
                       "document.querySelector('#password').value = '%2';"
                       "document.querySelector('#login_submit').click();")
            .arg(kUser, kPassword)));
    QVERIFY(QTest::qWaitFor([&] { return login.result->has_value(); }, kWaitMs));
    const std::optional<QVariant> &answer = **login.result;
    QVERIFY(answer && answer->canConvert<campus::TquVisitResult>());
    QVERIFY(!answer->value<campus::TquVisitResult>().retry);
    QVERIFY(QTest::qWaitFor([] { return !TquBrowserController::active(); }, kWaitMs));
    QVERIFY(m_session->sourceId());
    QCOMPARE(bool(m_session->savedLogin()), remember);
    m_host.grantHere(m_platform, "study_status", QStringLiteral("JSESSIONID=stale"));
}

void CampusConnectionsVisitTest::repairsUnseenThenAsks()
{
    connectByHand(true);
    if (QTest::currentTestFailed())
        return;
    await(m_session->load());
    const int revision = m_session->revision();
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::casHost()}});
    m_sim.controlPost(QStringLiteral("/control/log/clear"));

    CampusPartOptions partOptions;
    partOptions.interval = std::chrono::milliseconds(300);
    partOptions.account.clock = [this] {
        return m_now;
    };
    m_host.part.reset();
    m_host.makePart(m_platform, partOptions);
    CampusConnections &connections = m_host.connect(m_platform, options());
    campus::CampusAccount &account = m_host.part->account();
    QVERIFY(QTest::qWaitFor([&] { return !m_host.part->checking(); }, kWaitMs));
    // The university ends the session the service used; the next tick repairs it unseen, with
    // the saved password.
    m_host.setState("study_status", "login_required");
    QVERIFY(QTest::qWaitFor([&] { return connections.visit(); }, kWaitMs));
    QVERIFY(waitForVisit(false));
    QVERIFY(!m_wanted);
    QVERIFY(!m_uncovered);
    QVERIFY(!m_tookInput);
    QCOMPARE(
        m_sim.requests(TquSimProcess::casHost()).count(QStringLiteral("POST /authserver/login")),
        1);
    json stored = m_host.stored("study_status");
    QCOMPARE(stored["state"], json("connected"));
    QCOMPARE(stored["source_id"], json(m_session->sourceId()->toStdString()));
    const QString cookies = QString::fromStdString(stored["cookies"].get<std::string>());
    QVERIFY2(cookies.contains(QStringLiteral("JSESSIONID=")) && !cookies.contains(u"stale"),
             qPrintable(cookies));
    QVERIFY(account.suppressed().isEmpty());
    QCOMPARE(account.dismissed(), std::nullopt);
    await(m_session->load());
    QCOMPARE(m_session->revision(), revision + 1);
    // The repair's hand-over is in this device's log.
    QVERIFY(!account.uploads().empty());
    QCOMPARE(account.uploads().front().grant, QStringLiteral("study_status"));
    QCOMPARE(m_host.window->focusWidget(), m_host.input);

    // With the saved password suspended the university's form comes over the conversation,
    // announced, while the focus stays with the conversation.
    await(m_host.session(m_platform)->blockAutoLogin());
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::casHost()}});
    m_host.setState("study_status", "login_required");
    m_wanted = m_uncovered = false;
    QVERIFY(waitForVisit(true));
    QWidget *holder = overlay();
    QVERIFY(holder && holder->isVisible());
    const QPoint middle = m_host.screen->rect().center();
    QWidget *hit = m_host.window->childAt(m_host.screen->mapTo(m_host.window.get(), middle));
    QVERIFY(hit && holder->isAncestorOf(hit));
    QCOMPARE(m_host.window->focusWidget(), m_host.input);
    QVERIFY(ui::liveRegion(m_host.input));
    QCOMPARE(QAccessible::queryAccessibleInterface(ui::liveRegion(m_host.input))
                 ->text(QAccessible::Name),
             QStringLiteral("学业状态需要重新登录学校账号"));

    // A cancel the moment the prompt appears is no answer: it comes again after the pause.
    auto *cancel = connections.visit()->findChild<QToolButton *>(QStringLiteral("campus-cancel"));
    QVERIFY(cancel);
    QCOMPARE(cancel->toolTip(), QStringLiteral("取消验证"));
    cancel->click();
    QVERIFY(QTest::qWaitFor([&] { return !connections.visit(); }, kWaitMs));
    QCOMPARE(account.dismissed(), std::nullopt);
    m_now = m_now.addSecs(121);
    QVERIFY(waitForVisit(true));
    m_now = m_now.addSecs(2);
    connections.visit()->findChild<QToolButton *>(QStringLiteral("campus-cancel"))->click();
    QVERIFY(waitForVisit(false));
    QVERIFY(!overlay());
    QCOMPARE(m_host.window->focusWidget(), m_host.input);
    await(m_session->load());
    const QString seen = *m_session->sourceId() + u':' + QString::number(m_session->revision());
    QCOMPARE(account.dismissed(), std::optional<QString>(seen));

    // Past the pause, the same login state is not asked about again.
    m_now = m_now.addSecs(121);
    m_sim.controlPost(QStringLiteral("/control/log/clear"));
    await(m_host.part->check());
    QVERIFY(!connections.visit());
    QCOMPARE(m_sim.requests(QString()), QStringList());
    stored = m_host.stored("study_status");
    QCOMPARE(stored["state"], json("login_required"));
}

// Widgets need the application object first, so it is made before the test. The return value is
// the number of failed tests, so zero means success.
int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    CampusConnectionsVisitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_connections_visit_test.moc"
