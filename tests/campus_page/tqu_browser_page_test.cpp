// The campus browser screen end to end: the real web engine against the simulated university.
// The flow's cases are tested without the engine (tests/campus/tqu_browser_flow_test.cpp).

#include "await.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_filters.h"
#include "campus/tqu_session.h"
#include "campus/tqu_web_engine_library.h"
#include "campus_page/tqu_browser_page.h"
#include "memory_platform.h"
#include "service/detached_task.h"
#include "tqu_sim_process.h"
#include "ui/navigator.h"
#include "ui/switch_row.h"

#include <QtTest>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

using zhixiu::campus::TquBrowserController;
using zhixiu::campus::TquBrowserPage;
using zhixiu::campus::TquSession;
using zhixiu::campus::TquVisitMode;
using zhixiu::campus::TquVisitRequest;
using zhixiu::campus::TquVisitResult;
using zhixiu::testing::await;
using zhixiu::testing::TquSimProcess;

namespace {

constexpr int kWaitMs = 60'000;
const QString kUser = QStringLiteral("2023001");
const QString kPassword = QStringLiteral("tqu-Pass-7");

using Outcome = std::optional<std::optional<QVariant>>;

QCoro::Task<void> pushing(zhixiu::ui::Navigator *navigator, TquBrowserPage *page,
                          std::shared_ptr<Outcome> into)
{
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page);
    *into = co_await pushed;
}

// One screen in its own window, pushed on a navigator.
struct Screen
{
    QWidget window;
    zhixiu::ui::Navigator *navigator = nullptr;
    QPointer<TquBrowserPage> page;
    std::shared_ptr<Outcome> result = std::make_shared<Outcome>();

    template<typename T> T *find(const QString &name) const
    {
        return page ? page->findChild<T *>(name) : nullptr;
    }
    bool shows(const QString &name) const
    {
        QWidget *widget = find<QWidget>(name);
        return widget && widget->isVisible();
    }
    QString message() const
    {
        QLabel *label = find<QLabel>(QStringLiteral("campus-message"));
        return label && shows(QStringLiteral("campus-message")) ? label->text() : QString();
    }
    // The visit's result once the screen closed with one.
    std::optional<TquVisitResult> visitResult() const
    {
        if (!result->has_value() || !result->value())
            return std::nullopt;
        return result->value()->value<TquVisitResult>();
    }
};

} // namespace

class TquBrowserPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void loginReadingAndHandOver();

private:
    std::unique_ptr<Screen> open(TquVisitRequest request,
                                 std::function<void(std::optional<TquVisitResult>)> onResult = {});
    bool closed(Screen &screen);
    void type(const QString &script);

    TquSimProcess m_sim;
    zhixiu::testing::MemoryPlatform m_platform;
    std::shared_ptr<TquSession> m_session;
};

void TquBrowserPageTest::initTestCase()
{
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errors()));
    QVERIFY(m_sim.prepareWebEngine());
    zhixiu::campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
    const QJsonObject account {{QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), kPassword}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/accounts"), account).status, 200);
    m_session = std::make_shared<TquSession>(QStringLiteral("https://zhixiu.test"),
                                             QStringLiteral("alice"), m_platform.secureStore,
                                             m_platform.random);
}

std::unique_ptr<Screen>
TquBrowserPageTest::open(TquVisitRequest request,
                         std::function<void(std::optional<TquVisitResult>)> onResult)
{
    auto screen = std::make_unique<Screen>();
    screen->window.resize(1024, 768);
    auto *layout = new QVBoxLayout(&screen->window);
    screen->navigator = new zhixiu::ui::Navigator(&screen->window);
    layout->addWidget(screen->navigator);
    screen->page = new TquBrowserPage(m_session, m_platform.random, std::move(request));
    if (onResult)
        screen->page->setOnResult(std::move(onResult));
    zhixiu::runDetached(pushing(screen->navigator, screen->page, screen->result));
    screen->window.show();
    return screen;
}

bool TquBrowserPageTest::closed(Screen &screen)
{
    const bool done = QTest::qWaitFor(
        [&] { return screen.result->has_value() && !TquBrowserController::active(); }, kWaitMs);
    if (!done)
        qWarning() << "still open, message:" << screen.message() << m_sim.requests(QString());
    return done;
}

void TquBrowserPageTest::type(const QString &script)
{
    TquBrowserController *browser = TquBrowserController::active();
    QVERIFY(browser);
    zhixiu::runDetached(browser->runJavaScript(script));
}

void TquBrowserPageTest::loginReadingAndHandOver()
{
    const QJsonObject scenario {
        {QStringLiteral("cas"),
         QJsonObject {{QStringLiteral("captcha"), QStringLiteral("always")}}},
        {QStringLiteral("jw"),
         QJsonObject {{QStringLiteral("termYear"), 2025},
                      {QStringLiteral("termCode"), QStringLiteral("12")},
                      {QStringLiteral("weekOneMonday"), QStringLiteral("2026-02-23")}}}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/scenario"), scenario).status, 200);

    // A first login by hand on the school's page, with "保持登录" on.
    std::unique_ptr<Screen> login = open({});
    QVERIFY(
        QTest::qWaitFor([&] { return login->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    auto *remember = login->find<zhixiu::ui::SwitchRow>(QStringLiteral("campus-remember"));
    QVERIFY(remember);
    remember->toggle()->click();
    QVERIFY(QTest::qWaitFor([&] { return m_session->rememberLogin(); }, kWaitMs));
    // The switch installs the script again for the same page; typed once that has happened.
    QTest::qWait(0);
    QVERIFY(
        QTest::qWaitFor([&] { return login->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    type(QStringLiteral("document.querySelector('#username').value = '%1';"
                        "document.querySelector('#password').value = '%2';"
                        "document.querySelector('#captcha').value = '8K3D';"
                        "document.querySelector('#login_submit').click();")
             .arg(kUser, kPassword));
    QVERIFY(closed(*login));
    QVERIFY(login->visitResult());
    QVERIFY(!login->visitResult()->retry);
    await(m_session->load());
    QCOMPARE(m_session->casUsername(), std::optional<QString>(kUser));
    QVERIFY(m_session->savedLogin());

    // A timetable sync on the stored login: the members arrive in the order they were sent.
    TquVisitRequest timetable;
    timetable.mode = TquVisitMode::Timetable;
    std::unique_ptr<Screen> reading = open(timetable);
    QVERIFY(closed(*reading));
    const std::optional<TquVisitResult> read = reading->visitResult();
    QVERIFY(read);
    QCOMPARE(read->data.value("year", 0), 2025);
    QCOMPARE(read->data.value("semester", 0), 2);
    QCOMPARE(read->data.value("week_one_monday", std::string()), std::string("2026-02-23"));
    QCOMPARE(read->data["kbList"].size(), std::size_t(10));
    QCOMPARE(read->data.begin().key(), std::string("year"));
    QCOMPARE(zhixiu::campus::filterTquCourses(read->data, false)["kbList"][0].value("kcmc",
                                                                                    std::string()),
             std::string("高等数学A(一)"));

    // A background hand-over that never needs the user.
    auto handed = std::make_shared<std::optional<std::optional<TquVisitResult>>>();
    TquVisitRequest service;
    service.mode = TquVisitMode::Service;
    service.service = QStringLiteral("study_status");
    service.background = true;
    std::unique_ptr<Screen> quiet
        = open(service, [handed](std::optional<TquVisitResult> result) { *handed = result; });
    bool wanted = false;
    connect(quiet->page, &TquBrowserPage::wantsUserChanged, quiet->page,
            [&](bool value) { wanted = wanted || value; });
    QVERIFY(QTest::qWaitFor([&] { return handed->has_value(); }, kWaitMs));
    QVERIFY(!wanted);
    QVERIFY(handed->value());
    QVERIFY(handed->value()->cookies.contains(u"JSESSIONID="));
    QVERIFY(QTest::qWaitFor([] { return !TquBrowserController::active(); }, kWaitMs));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TquBrowserPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tqu_browser_page_test.moc"
