// The campus browser screen end to end: the real web engine against the simulated university.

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
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using zhixiu::campus::TquBrowserController;
using zhixiu::campus::TquBrowserPage;
using zhixiu::campus::TquBrowserPageOptions;
using zhixiu::campus::TquSession;
using zhixiu::testing::TquSimProcess;

namespace {

constexpr int kWaitMs = 60'000;
const QString kUser = QStringLiteral("2023001");
const QString kPassword = QStringLiteral("tqu-Pass-7");

QCoro::Task<void> pushing(zhixiu::ui::Navigator *navigator, TquBrowserPage *page,
                          std::shared_ptr<std::optional<std::optional<QVariant>>> into)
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
    std::shared_ptr<std::optional<std::optional<QVariant>>> result
        = std::make_shared<std::optional<std::optional<QVariant>>>();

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
};

} // namespace

class TquBrowserPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void manualLoginThenSavedPassword();
    void wrongSavedPasswordBlocks_data();
    void wrongSavedPasswordBlocks();
    void hangTimesOutThenRetrySucceeds();
    void leavingTheSchoolIsBlocked();
    void anotherStudentIsRefused_data();
    void anotherStudentIsRefused();
    void serviceHandOver_data();
    void serviceHandOver();
    void readingsMatchTheSimulator();
    void academicSessionNeverComes();
    void unexpectedEntryIsFollowedOnce_data();
    void unexpectedEntryIsFollowedOnce();
    void stalledCasPageGoesToTheUser();
    void backgroundVisitShowsOnlyWhenNeeded();
    void messagesWithoutSessionFail();

private:
    std::unique_ptr<Screen> open(TquBrowserPage::Parameters parameters,
                                 TquBrowserPageOptions options = {});
    // A background visit for a service: the result arrives through the callback.
    std::unique_ptr<Screen> openInBackground(const QString &service,
                                             TquBrowserPageOptions options = {});
    bool scenario(const QJsonObject &switches);
    bool closedWith(Screen &screen, const std::optional<QVariant> &expected);
    void type(const QString &script);
    int passwordPosts();
    QStringList hostRequests(const QString &host);
    // A first login by hand with "保持登录" on, so that the password is saved.
    void loginByHand(bool remember);
    QString fillForm(const QString &username, const QString &password) const;

    TquSimProcess m_sim;
    std::unique_ptr<zhixiu::testing::MemoryPlatform> m_platform;
    std::shared_ptr<TquSession> m_session;
};

void TquBrowserPageTest::initTestCase()
{
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errors()));
    QVERIFY(m_sim.prepareWebEngine());
    zhixiu::campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
}

void TquBrowserPageTest::init()
{
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/reset")).status, 200);
    const QJsonObject account {{QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), kPassword}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/accounts"), account).status, 200);
    m_platform = std::make_unique<zhixiu::testing::MemoryPlatform>();
    m_session = std::make_shared<TquSession>(QStringLiteral("https://zhixiu.test"),
                                             QStringLiteral("alice"), m_platform->secureStore,
                                             m_platform->random);
}

void TquBrowserPageTest::cleanup()
{
    // The next screen starts once this one's browser is gone.
    QVERIFY(QTest::qWaitFor([] { return !TquBrowserController::active(); }, kWaitMs));
}

std::unique_ptr<Screen> TquBrowserPageTest::open(TquBrowserPage::Parameters parameters,
                                                 TquBrowserPageOptions options)
{
    auto screen = std::make_unique<Screen>();
    parameters.session = m_session;
    parameters.random = m_platform->random;
    screen->window.resize(1024, 768);
    auto *layout = new QVBoxLayout(&screen->window);
    screen->navigator = new zhixiu::ui::Navigator(&screen->window);
    layout->addWidget(screen->navigator);
    screen->page = new TquBrowserPage(std::move(parameters), std::move(options));
    zhixiu::runDetached(pushing(screen->navigator, screen->page, screen->result));
    screen->window.show();
    return screen;
}

bool TquBrowserPageTest::closedWith(Screen &screen, const std::optional<QVariant> &expected)
{
    if (!QTest::qWaitFor([&] { return screen.result->has_value(); }, kWaitMs)) {
        qWarning() << "still open, message:" << screen.message()
                   << hostRequests(TquSimProcess::casHost()) << hostRequests(QString())
                   << (TquBrowserController::active()
                           ? TquBrowserController::active()->currentUrl().value_or(QString())
                           : QStringLiteral("no browser"));
        return false;
    }
    if (**screen.result != expected) {
        qWarning() << "closed with" << screen.result->value().value_or(QStringLiteral("(cancel)"));
        return false;
    }
    return true;
}

void TquBrowserPageTest::type(const QString &script)
{
    TquBrowserController *browser = TquBrowserController::active();
    QVERIFY(browser);
    zhixiu::runDetached(browser->runJavaScript(script));
}

QStringList TquBrowserPageTest::hostRequests(const QString &host)
{
    return m_sim.requests(host);
}

int TquBrowserPageTest::passwordPosts()
{
    return int(
        hostRequests(TquSimProcess::casHost()).count(QStringLiteral("POST /authserver/login")));
}

void TquBrowserPageTest::loginByHand(bool remember)
{
    std::unique_ptr<Screen> screen = open({});
    QVERIFY(
        QTest::qWaitFor([&] { return screen->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    if (remember) {
        auto *row = screen->find<zhixiu::ui::SwitchRow>(QStringLiteral("campus-remember"));
        QVERIFY(row);
        row->toggle()->click();
        QVERIFY(QTest::qWaitFor([&] { return m_session->rememberLogin(); }, kWaitMs));
        // The switch installs the script again for the same page.
        QTest::qWait(0);
    }
    const QString fill = fillForm(kUser, kPassword);
    // Typed only once the form is the one the current script watches.
    QVERIFY(
        QTest::qWaitFor([&] { return screen->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    type(fill);
    QVERIFY(
        QTest::qWaitFor([&] { return !screen->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    QVERIFY(closedWith(*screen, QVariant(true)));
    QCOMPARE(passwordPosts(), 1);
}

std::unique_ptr<Screen> TquBrowserPageTest::openInBackground(const QString &service,
                                                             TquBrowserPageOptions options)
{
    TquBrowserPage::Parameters parameters;
    parameters.service = service;
    auto result = std::make_shared<std::optional<std::optional<QVariant>>>();
    parameters.onResult = [result](std::optional<QVariant> value) {
        *result = std::move(value);
    };
    std::unique_ptr<Screen> screen = open(std::move(parameters), std::move(options));
    screen->result = result;
    return screen;
}

bool TquBrowserPageTest::scenario(const QJsonObject &switches)
{
    return m_sim.controlPost(QStringLiteral("/control/scenario"), switches).status == 200;
}

QString TquBrowserPageTest::fillForm(const QString &username, const QString &password) const
{
    return QStringLiteral("document.querySelector('#username').value = '%1';"
                          "document.querySelector('#password').value = '%2';"
                          "var c = document.querySelector('#captcha'); if (c) c.value = '8K3D';"
                          "document.querySelector('#login_submit').click();")
        .arg(username, password);
}

void TquBrowserPageTest::manualLoginThenSavedPassword()
{
    const QJsonObject captcha {
        {QStringLiteral("cas"),
         QJsonObject {{QStringLiteral("captcha"), QStringLiteral("always")}}}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/scenario"), captcha).status, 200);
    loginByHand(true);
    QVERIFY(m_session->savedLogin());

    // The CAS login ends; the saved password logs in again without showing the form.
    const QJsonObject never {{QStringLiteral("cas"),
                              QJsonObject {{QStringLiteral("captcha"), QStringLiteral("never")}}}};
    m_sim.controlPost(QStringLiteral("/control/scenario"), never);
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::casHost()}});
    m_sim.controlPost(QStringLiteral("/control/log/clear"));
    std::unique_ptr<Screen> automatic = open({});
    QVERIFY(closedWith(*automatic, QVariant(true)));
    QCOMPARE(passwordPosts(), 1);

    // Within the pause after an automatic login the form is the user's.
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::casHost()}});
    m_sim.controlPost(QStringLiteral("/control/log/clear"));
    std::unique_ptr<Screen> again = open({});
    QVERIFY(
        QTest::qWaitFor([&] { return again->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    QCOMPARE(passwordPosts(), 0);
    again->page->goBack();
    QVERIFY(closedWith(*again, std::nullopt));
}

void TquBrowserPageTest::wrongSavedPasswordBlocks_data()
{
    QTest::addColumn<QString>("errorText");
    QTest::newRow("detector's wording") << QStringLiteral("您提供的用户名或者密码有误");
    QTest::newRow("other wording") << QStringLiteral("请稍后再试");
}

void TquBrowserPageTest::wrongSavedPasswordBlocks()
{
    QFETCH(QString, errorText);
    loginByHand(true);
    // The password changes at the university; the saved one is now wrong.
    const QJsonObject changed {{QStringLiteral("username"), kUser},
                               {QStringLiteral("password"), QStringLiteral("changed-elsewhere")}};
    m_sim.controlPost(QStringLiteral("/control/accounts"), changed);
    const QJsonObject wording {
        {QStringLiteral("cas"), QJsonObject {{QStringLiteral("errorText"), errorText}}}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/scenario"), wording).status, 200);
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::casHost()}});
    m_sim.controlPost(QStringLiteral("/control/log/clear"));

    std::unique_ptr<Screen> screen = open({});
    QVERIFY(QTest::qWaitFor(
        [&] { return screen->message() == u"学校没有接受已保存的密码，请确认后重新登录"; },
        kWaitMs));
    QVERIFY(screen->shows(QStringLiteral("campus-manual")));
    QCOMPARE(passwordPosts(), 1);
    QVERIFY(m_session->blocked());
    screen->page->goBack();
    QVERIFY(closedWith(*screen, std::nullopt));
}

void TquBrowserPageTest::hangTimesOutThenRetrySucceeds()
{
    loginByHand(false);
    const QJsonObject hang {{QStringLiteral("jw"),
                             QJsonObject {{QStringLiteral("hang"), QStringLiteral("never")},
                                          {QStringLiteral("hangScope"), QStringLiteral("all")}}}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/scenario"), hang).status, 200);
    TquBrowserPageOptions options;
    options.responseTimeout = std::chrono::milliseconds(1500);
    std::unique_ptr<Screen> screen = open({}, options);
    QVERIFY(QTest::qWaitFor([&] { return screen->message() == u"学校响应超时，请重试"; }, kWaitMs));
    const QJsonObject answer {
        {QStringLiteral("jw"), QJsonObject {{QStringLiteral("hang"), QStringLiteral("none")}}}};
    m_sim.controlPost(QStringLiteral("/control/scenario"), answer);
    screen->find<QPushButton>(QStringLiteral("campus-retry"))->click();
    QVERIFY(closedWith(*screen, QVariant(true)));
}

void TquBrowserPageTest::leavingTheSchoolIsBlocked()
{
    std::unique_ptr<Screen> screen = open({});
    QVERIFY(
        QTest::qWaitFor([&] { return screen->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    type(QStringLiteral("location.href = 'https://%1/steal';").arg(TquSimProcess::offListHost()));
    QVERIFY(QTest::qWaitFor([&] { return screen->message() == u"已阻止离开学校认证与教务站点"; },
                            kWaitMs));
    screen->page->goBack();
    QVERIFY(closedWith(*screen, std::nullopt));
    QCOMPARE(hostRequests(TquSimProcess::offListHost()), QStringList());
}

void TquBrowserPageTest::anotherStudentIsRefused_data()
{
    QTest::addColumn<bool>("remember");
    QTest::newRow("password kept") << true;
    QTest::newRow("password not kept") << false;
}

void TquBrowserPageTest::anotherStudentIsRefused()
{
    QFETCH(bool, remember);
    loginByHand(remember);
    const QJsonObject other {{QStringLiteral("username"), QStringLiteral("2023999")},
                             {QStringLiteral("password"), QStringLiteral("other-Pass-1")}};
    m_sim.controlPost(QStringLiteral("/control/accounts"), other);
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::casHost()}});
    TquBrowserPage::Parameters update;
    update.updatePassword = true;
    std::unique_ptr<Screen> screen = open(update);
    QVERIFY2(
        QTest::qWaitFor([&] { return screen->shows(QStringLiteral("campus-manual")); }, kWaitMs),
        qPrintable(screen->message() + hostRequests(QString()).join(u',')
                   + TquBrowserController::active()->currentUrl().value_or(QString())));
    type(fillForm(QStringLiteral("2023999"), QStringLiteral("other-Pass-1")));
    QVERIFY(QTest::qWaitFor(
        [&] { return screen->message() == u"学校账号已变化，请先退出棠大登录，再连接新账号"; },
        kWaitMs));
    QCOMPARE(m_session->casUsername(), std::optional<QString>(kUser));
    screen->page->goBack();
    QVERIFY(closedWith(*screen, std::nullopt));
}

void TquBrowserPageTest::serviceHandOver_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QStringList>("cookies");
    const QStringList message {QStringLiteral("JSESSIONID"), QStringLiteral("SESSION"),
                               QStringLiteral("csid"), QStringLiteral("source")};
    QTest::newRow("study status") << QStringLiteral("study_status") << QJsonObject()
                                  << QStringList {QStringLiteral("JSESSIONID"),
                                                  QStringLiteral("SF_cookie_1")};
    QTest::newRow("messages, query") << QStringLiteral("messages") << QJsonObject() << message;
    QTest::newRow("messages, fragment")
        << QStringLiteral("messages")
        << QJsonObject {{QStringLiteral("msg"),
                         QJsonObject {{QStringLiteral("token"), QStringLiteral("fragment")}}}}
        << message;
    QTest::newRow("messages, stripped")
        << QStringLiteral("messages")
        << QJsonObject {{QStringLiteral("msg"), QJsonObject {{QStringLiteral("stripToken"), true}}}}
        << message;
    QTest::newRow("empty classroom")
        << QStringLiteral("empty_classroom") << QJsonObject()
        << QStringList {QStringLiteral("JSESSIONID"), QStringLiteral("SF_cookie_5"),
                        QStringLiteral("route")};
}

void TquBrowserPageTest::serviceHandOver()
{
    QFETCH(QString, service);
    QFETCH(QJsonObject, scenario);
    QFETCH(QStringList, cookies);
    loginByHand(false);
    if (!scenario.isEmpty())
        QCOMPARE(m_sim.controlPost(QStringLiteral("/control/scenario"), scenario).status, 200);
    TquBrowserPage::Parameters parameters;
    parameters.service = service;
    std::unique_ptr<Screen> screen = open(parameters);
    QVERIFY(QTest::qWaitFor([&] { return screen->result->has_value(); }, kWaitMs));
    const QString text = screen->result->value()
                             .value_or(QVariant())
                             .toMap()
                             .value(QStringLiteral("cookies"))
                             .toString();
    QStringList names;
    for (const QString &piece : text.split(QStringLiteral("; "))) {
        names << piece.section(u'=', 0, 0);
        QVERIFY2(!piece.section(u'=', 1).isEmpty(), qPrintable(piece));
    }
    // Only the service's business cookies, with at least the ones its sites set themselves.
    const zhixiu::campus::CampusService *known = zhixiu::campus::campusService(service);
    QVERIFY(known);
    for (const QString &name : names)
        QVERIFY2(known->businessCookies.contains(name), qPrintable(name));
    for (const QString &name : cookies)
        QVERIFY2(names.contains(name), qPrintable(name));
}

void TquBrowserPageTest::readingsMatchTheSimulator()
{
    const QJsonObject term {
        {QStringLiteral("jw"),
         QJsonObject {{QStringLiteral("termYear"), 2025},
                      {QStringLiteral("termCode"), QStringLiteral("12")},
                      {QStringLiteral("weekOneMonday"), QStringLiteral("2026-02-23")},
                      {QStringLiteral("gradeCount"), 23}}}};
    QVERIFY(scenario(term));
    loginByHand(false);

    TquBrowserPage::Parameters timetable;
    timetable.timetable = true;
    std::unique_ptr<Screen> reading = open(timetable);
    QVERIFY(QTest::qWaitFor([&] { return reading->result->has_value(); }, kWaitMs));
    const QJsonObject data
        = QJsonObject::fromVariantMap(reading->result->value().value_or(QVariant()).toMap());
    QCOMPARE(data.value(u"year").toInt(), 2025);
    QCOMPARE(data.value(u"semester").toInt(), 2);
    QCOMPARE(data.value(u"week_one_monday").toString(), QStringLiteral("2026-02-23"));
    QCOMPARE(data.value(u"kbList").toArray().size(), 10);
    QCOMPARE(data.value(u"sjkList").toArray().size(), 1);
    // What leaves the device: the basic members, or with full access teacher and room too.
    const nlohmann::ordered_json raw = nlohmann::ordered_json::parse(
        QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString());
    const nlohmann::ordered_json first = zhixiu::campus::filterTquCourses(raw, false)["kbList"][0];
    QCOMPARE(first.value("kcmc", std::string()), std::string("高等数学A(一)"));
    QVERIFY(!first.contains("xm"));
    QVERIFY(!first.contains("cdmc"));
    const nlohmann::ordered_json full = zhixiu::campus::filterTquCourses(raw, true)["kbList"][0];
    QCOMPARE(full.value("xm", std::string()), std::string("王建国"));
    QCOMPARE(full.value("cdmc", std::string()), std::string("教1-201"));

    // The grades page asks for a verification first: the screen shows it, then hides it again.
    QVERIFY(
        scenario({{QStringLiteral("jw"), QJsonObject {{QStringLiteral("verification"), true}}}}));
    TquBrowserPage::Parameters grades;
    grades.grades = true;
    std::unique_ptr<Screen> grading = open(grades);
    QVERIFY(QTest::qWaitFor([&] { return grading->shows(QStringLiteral("campus-verification")); },
                            kWaitMs));
    // The user drags the slider to its end.
    type(QStringLiteral(
        "var knob = document.getElementById('dxKnob');"
        "knob.dispatchEvent(new PointerEvent('pointerdown', {clientX: 0, pointerId: 1}));"
        "knob.dispatchEvent(new PointerEvent('pointermove', {clientX: 5000, pointerId: 1}));"
        "knob.dispatchEvent(new PointerEvent('pointerup', {clientX: 5000, pointerId: 1}));"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return grading->result->has_value()
                || !grading->shows(QStringLiteral("campus-verification"));
        },
        kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return grading->result->has_value(); }, kWaitMs));
    const QJsonObject graded
        = QJsonObject::fromVariantMap(grading->result->value().value_or(QVariant()).toMap());
    const nlohmann::ordered_json records
        = zhixiu::campus::filterTquGrades(nlohmann::ordered_json::parse(
            QJsonDocument(graded).toJson(QJsonDocument::Compact).toStdString()));
    QCOMPARE(records.size(), std::size_t(23));
    for (const nlohmann::ordered_json &record : records) {
        QVERIFY(record.contains("course"));
        QVERIFY(record.size() <= 11);
    }
}

void TquBrowserPageTest::academicSessionNeverComes()
{
    loginByHand(false);
    QVERIFY(
        scenario({{QStringLiteral("jw"), QJsonObject {{QStringLiteral("sessionLost"), true}}}}));
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::jwHost()}});
    TquBrowserPage::Parameters timetable;
    timetable.timetable = true;
    std::unique_ptr<Screen> screen = open(timetable);
    QVERIFY(QTest::qWaitFor(
        [&] { return screen->message() == u"学校暂时未能建立教务会话，请稍后重试"; }, kWaitMs));
    QVERIFY(!screen->result->has_value());
    screen->page->goBack();
    QVERIFY(closedWith(*screen, std::nullopt));
}

void TquBrowserPageTest::unexpectedEntryIsFollowedOnce_data()
{
    QTest::addColumn<bool>("background");
    QTest::newRow("opened by the user") << false;
    QTest::newRow("background visit") << true;
}

void TquBrowserPageTest::unexpectedEntryIsFollowedOnce()
{
    QFETCH(bool, background);
    loginByHand(false);
    QVERIFY(scenario({{QStringLiteral("portal"),
                       QJsonObject {{QStringLiteral("entry"), QStringLiteral("home")}}}}));
    m_sim.controlPost(QStringLiteral("/control/log/clear"));
    const QString service = QStringLiteral("empty_classroom");
    if (background) {
        // Nothing for the user to do: the visit ends for a later retry without showing itself.
        std::unique_ptr<Screen> screen = openInBackground(service);
        bool wanted = false;
        connect(screen->page, &TquBrowserPage::wantsUserChanged, this,
                [&](bool value) { wanted = wanted || value; });
        QVERIFY(closedWith(*screen, QVariant(QVariantMap {{QStringLiteral("retry"), true}})));
        QVERIFY(!wanted);
    } else {
        TquBrowserPage::Parameters parameters;
        parameters.service = service;
        std::unique_ptr<Screen> screen = open(parameters);
        QVERIFY(QTest::qWaitFor(
            [&] { return screen->message() == u"学校页面没有按预期打开，请稍后重试"; }, kWaitMs));
        screen->page->goBack();
        QVERIFY(closedWith(*screen, std::nullopt));
    }
    // The screen opened the entry once; where it redirected again was not followed again.
    QCOMPARE(hostRequests(TquSimProcess::portalHost()).count(QStringLiteral("GET /pc/toEmptyRoom")),
             1);
}

void TquBrowserPageTest::stalledCasPageGoesToTheUser()
{
    loginByHand(true);
    // The university now asks for a phone code after the password, on a page with no login form.
    QVERIFY(
        scenario({{QStringLiteral("cas"), QJsonObject {{QStringLiteral("secondFactor"), true}}}}));
    m_sim.controlPost(QStringLiteral("/control/expire"),
                      {{QStringLiteral("host"), TquSimProcess::casHost()}});
    m_sim.controlPost(QStringLiteral("/control/log/clear"));
    TquBrowserPageOptions options;
    options.recheckDelay = std::chrono::milliseconds(100);
    std::unique_ptr<Screen> screen = open({}, options);
    QVERIFY(
        QTest::qWaitFor([&] { return screen->shows(QStringLiteral("campus-manual")); }, kWaitMs));
    QCOMPARE(passwordPosts(), 1);
    type(QStringLiteral("document.querySelector('#dynamicCode').value = '246810';"
                        "document.querySelector('#reAuthSubmitBtn').click();"));
    QVERIFY(closedWith(*screen, QVariant(true)));
}

void TquBrowserPageTest::backgroundVisitShowsOnlyWhenNeeded()
{
    // With no login the user must type the password: the visit shows itself, and cancels.
    std::unique_ptr<Screen> prompt = openInBackground(QStringLiteral("study_status"));
    QVERIFY(!prompt->page->wantsUser());
    QVERIFY(QTest::qWaitFor([&] { return prompt->page->wantsUser(); }, kWaitMs));
    QVERIFY(prompt->shows(QStringLiteral("campus-manual")));
    auto *cancel = prompt->find<QAbstractButton>(QStringLiteral("campus-cancel"));
    QVERIFY(cancel);
    QCOMPARE(cancel->toolTip(), QStringLiteral("取消验证"));
    cancel->click();
    QVERIFY(closedWith(*prompt, std::nullopt));
    QVERIFY(QTest::qWaitFor([] { return !TquBrowserController::active(); }, kWaitMs));

    // With a login the hand-over happens without the user ever being asked.
    loginByHand(false);
    std::unique_ptr<Screen> quiet = openInBackground(QStringLiteral("study_status"));
    bool wanted = false;
    connect(quiet->page, &TquBrowserPage::wantsUserChanged, this,
            [&](bool value) { wanted = wanted || value; });
    QVERIFY(QTest::qWaitFor([&] { return quiet->result->has_value(); }, kWaitMs));
    QVERIFY(!wanted);
    QVERIFY(quiet->result->value()
                .value_or(QVariant())
                .toMap()
                .value(QStringLiteral("cookies"))
                .toString()
                .contains(u"JSESSIONID="));
}

void TquBrowserPageTest::messagesWithoutSessionFail()
{
    loginByHand(false);
    QVERIFY(scenario({{QStringLiteral("msg"),
                       QJsonObject {{QStringLiteral("token"), QStringLiteral("none")}}}}));
    TquBrowserPage::Parameters parameters;
    parameters.service = QStringLiteral("messages");
    std::unique_ptr<Screen> screen = open(parameters);
    // "source=app" is all the browser holds for the platform: nothing worth handing over.
    QVERIFY(QTest::qWaitFor([&] { return screen->message() == u"学校连接失败，请重试"; }, kWaitMs));
    screen->page->goBack();
    QVERIFY(closedWith(*screen, std::nullopt));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TquBrowserPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tqu_browser_page_test.moc"
