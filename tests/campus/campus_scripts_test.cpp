// The page scripts the app ships, evaluated the way the app evaluates them, in the real web
// engine against the simulated university: what they post, what they send to the school.

#include "await.h"
#include "campus/tqu_assets.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_web_engine_library.h"
#include "tls_site.h"
#include "tqu_sim_process.h"

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QWidget>

using zhixiu::campus::tquAsset;
using zhixiu::campus::TquBrowserController;
using zhixiu::testing::await;
using zhixiu::testing::TquSimProcess;

namespace {

// Upper limit of a single wait, not a pause: QTest::qWaitFor returns as soon as its condition
// holds. A case with several waits can therefore take several times this long before it fails.
constexpr int kWaitMs = 30'000;
// The account that initTestCase() registers with the simulator. The cases also expect this name
// back as the `student` that the scripts report, so both uses have to stay the same string.
const QString kUser = QStringLiteral("2023010101");
const QString kPassword = QStringLiteral("Tang-qing-77");

// Writes any JSON value as a script literal. QJsonDocument takes only an array or an object at the
// top, so the value is wrapped in an array and the two brackets are cut off again: the string
// read-3 becomes ["read-3"] and then "read-3", quotes and escapes included.
QString jsonText(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString https(const QString &host, const QString &pathAndQuery)
{
    return u"https://" + host + pathAndQuery;
}

// The address is built the same way on each call, because open() compares it character by
// character with the address the browser reports as finished.
QString loginUrl()
{
    QUrl url(https(TquSimProcess::casHost(), QStringLiteral("/authserver/login")));
    QUrlQuery query;
    // The value is percent-encoded before it is added, since QUrlQuery leaves characters such as :
    // and / alone. The service address thus starts with https%3A%2F%2F in the query and cannot be
    // mistaken for a part of the outer address.
    query.addQueryItem(QStringLiteral("service"),
                       QString::fromUtf8(QUrl::toPercentEncoding(
                           https(TquSimProcess::jwHost(), QStringLiteral("/sso/jznewsixlogin")))));
    url.setQuery(query);
    return url.toString();
}

// A bare path, because waitForPath() compares host and path and ignores the query. The two
// addresses below keep their query, because open() compares the whole text.
const QString menuPath = QStringLiteral("/xtgl/index_initMenu.html");
const QString timetableUrl
    = https(TquSimProcess::jwHost(),
            QStringLiteral("/kbcx/xskbcx_cxXskbcxIndex.html?gnmkdm=N2151&layout=default"));
const QString gradesUrl
    = https(TquSimProcess::jwHost(),
            QStringLiteral("/cjcx/cjcx_cxDgXscj.html?gnmkdm=N305005&layout=default"));

// The app's saved-password error detector.
const QString errorDetector = QStringLiteral(
    "Array.prototype.some.call(document.querySelectorAll('.login-main #formErrorTip, .login-main "
    "#showErrorTip, .login-error'), e => e.getClientRects().length > 0 && "
    "/账号|用户名|密码|冻结|锁定|认证失败/.test(e.textContent) && "
    "/错误|不正确|失败|冻结|锁定|无效|次数/.test(e.textContent))");

} // namespace

// All cases share one simulator and one browser, so cookies, the current page and the list of
// finished loads carry over from case to case. init() resets the switches, the request log and the
// collected messages; a case that needs a login gets it through signIn(), which copes with both a
// remembered and a forgotten one.
class CampusScriptsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void assetsAreShipped();
    void login_data();
    void login();
    void typedCredentials_data();
    void typedCredentials();
    void noPasswordOffTheLoginPage_data();
    void noPasswordOffTheLoginPage();
    void rejectedPasswordShowsTheFormAgain();
    void timetableFlow_data();
    void timetableFlow();
    void loginOnlyVisit();
    void readingFailures_data();
    void readingFailures();
    void verificationPausesReading();
    void abortedReadingSendsNothing();
    void allGradePages();

private:
    bool open(const QString &url);
    bool waitForPath(const QString &host, const QString &path);
    QVariant evaluate(const QString &script);
    QVariant startLogin(const QJsonObject &config);
    void read(const QString &asset, bool timetable, const QJsonValue &calendar = QJsonValue());
    QJsonObject waitForFinal(const QString &nonce);
    QStringList loginKinds() const;
    int requests(const QString &host, const QString &method, const QString &path);
    bool scenario(const QJsonObject &switches);
    bool signIn();

    TquSimProcess m_sim;
    std::unique_ptr<TquBrowserController> m_browser;
    // Addresses of finished navigations in order, filled by the navigation delegate and not
    // cleared between cases. Whoever waits for a new load must note the size before navigating, as
    // open() and signIn() do.
    QStringList m_finished;
    // Messages of the login script in order of arrival. init() empties the list, and so does
    // signIn() at its end, so that a reading case does not see the messages of its own login.
    QList<QJsonObject> m_login;
    // Messages of the reading scripts. Only init() empties the list, so a case that reads twice
    // holds both runs at once and tells them apart by nonce.
    QList<QJsonObject> m_reading;
    // The nonce of the latest read(), which callers hand to waitForFinal().
    QString m_nonce;
    // Counts login and reading runs together and is not reset between cases, so no nonce comes up
    // twice: a late message from an earlier run cannot pass for one of the current run.
    int m_runs = 0;
};

// The order matters. The simulator must run before its CA path and host rules are asked for, and
// trust, engine flags and library path are all set before the browser is created, because the web
// engine takes its flags from the environment when it starts.
void CampusScriptsTest::initTestCase()
{
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errors()));
    QCOMPARE(m_sim
                 .controlPost(
                     QStringLiteral("/control/accounts"),
                     {{QStringLiteral("username"), kUser}, {QStringLiteral("password"), kPassword}})
                 .status,
             200);
    QVERIFY2(TlsSite::trustInTestHome(m_sim.caPath()),
             "run through ctest, which gives the test a HOME of its own");
    // Appended to what the environment already holds, so that flags given from outside stay in
    // force.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + ' ' + m_sim.hostResolverRules().toUtf8());
    zhixiu::campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
    m_browser = TquBrowserController::create();
    await(m_browser->initialize(nullptr, [this] {
        m_browser->view()->resize(1024, 768);
        m_browser->view()->show();
    }));
    const QStringList hosts {TquSimProcess::casHost(), TquSimProcess::jwHost()};
    m_browser->setNavigationDelegate({
        .onDecide =
            [hosts](const QString &text, bool) {
                const QUrl url(text);
                return url.scheme() == u"https" && url.port(443) == 443
                    && hosts.contains(url.host());
            },
        .onStarted = {},
        .onFinished = [this](QString url) -> QCoro::Task<void> {
            m_finished << url;
            co_return;
        },
        .onError = {},
    });
    // Makes a handler that appends to the given member list, which lives as long as the test
    // object. Text that is not a JSON object is added as an empty object instead of being dropped,
    // so it still shows up where a case compares the number or the kinds of messages.
    const auto collect = [](QList<QJsonObject> &into) {
        return [&into](const QString &text) {
            into << QJsonDocument::fromJson(text.toUtf8()).object();
        };
    };
    await(m_browser->addJavaScriptChannel(QStringLiteral("ZhixiuLogin"), collect(m_login)));
    await(m_browser->addJavaScriptChannel(QStringLiteral("ZhixiuTimetable"), collect(m_reading)));
}

// Qt Test calls this before each data row, not just before each function, so the rows of one table
// do not inherit each other's messages or request counts.
void CampusScriptsTest::init()
{
    // The switches any case changes, back to the simulator's defaults.
    QVERIFY(
        scenario({{QStringLiteral("cas"),
                   QJsonObject {{QStringLiteral("captcha"), u"never"_qs},
                                {QStringLiteral("slider"), false},
                                {QStringLiteral("lateFormMs"), 0},
                                {QStringLiteral("errorText"), u"您提供的用户名或者密码有误"_qs}}},
                  {QStringLiteral("jw"),
                   QJsonObject {{QStringLiteral("verification"), false},
                                {QStringLiteral("hang"), u"none"_qs},
                                {QStringLiteral("malformed"), u"none"_qs},
                                {QStringLiteral("calendar"), u"inputs"_qs},
                                {QStringLiteral("gradeCount"), 23}}}}));
    // Login cases start at the form; reading cases may keep the login of the last case.
    const QByteArray name = QTest::currentTestFunction();
    // The function name comes without the row's tag, so one prefix covers a whole table. A reading
    // case whose name matches none of these prefixes still works; its signIn() then has to go
    // through the form. Only the login at CAS is ended here, not the session at the
    // academic-affairs host.
    if (!name.startsWith("timetable") && !name.startsWith("reading")
        && !name.startsWith("verification") && !name.startsWith("aborted")
        && !name.startsWith("allGrade") && !name.startsWith("loginOnly"))
        QCOMPARE(m_sim
                     .controlPost(QStringLiteral("/control/expire"),
                                  {{QStringLiteral("host"), TquSimProcess::casHost()}})
                     .status,
                 200);
    // requests() counts from this point, which lets the cases compare exact numbers.
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/log/clear")).status, 200);
    m_login.clear();
    m_reading.clear();
}

// Qt Test runs this even when initTestCase() failed, possibly before there was a browser, hence
// the check. The browser is disposed of while the simulator is still up.
void CampusScriptsTest::cleanupTestCase()
{
    if (m_browser)
        await(m_browser->dispose());
    m_browser.reset();
    zhixiu::testing::drain();
}

// Loads an address and waits until exactly that address has finished. Only loads after the call
// count: with three entries in the list, the search starts at index 3, so an earlier visit to the
// same page does not satisfy it. A redirect to another address makes this time out and return
// false.
bool CampusScriptsTest::open(const QString &url)
{
    const qsizetype from = m_finished.size();
    await(m_browser->loadRequest(url));
    return QTest::qWaitFor([&] { return m_finished.mid(from).contains(url); }, kWaitMs);
}

// Waits until the browser rests on a page, however it got there. Unlike open() it sets no mark, so
// it succeeds at once if the last finished page already fits. The comparison with currentUrl()
// rules out a browser that has moved on to another address since that load.
bool CampusScriptsTest::waitForPath(const QString &host, const QString &path)
{
    return QTest::qWaitFor(
        [&] {
            // last() must not be called on an empty list, and nothing has finished before the
            // first navigation.
            if (m_finished.isEmpty())
                return false;
            const QUrl url(m_finished.last());
            return url.host() == host && url.path() == path
                && m_browser->currentUrl() == m_finished.last();
        },
        kWaitMs);
}

// The result is the value of the script's last expression. Scripts run for their effect therefore
// end in `true`, so that a plain value comes back and not, say, a promise.
QVariant CampusScriptsTest::evaluate(const QString &script)
{
    return await(m_browser->runJavaScriptReturningResult(script));
}

// Installs the login script in the current page and calls it in the same evaluation. The config
// can be pasted in as it is because its JSON is also a valid script literal. The returned value
// tells whether an automatic login was started; the messages arrive separately in m_login,
// possibly later.
QVariant CampusScriptsTest::startLogin(const QJsonObject &config)
{
    QJsonObject full = config;
    full.insert(QStringLiteral("nonce"), QStringLiteral("login-%1").arg(++m_runs));
    // The newline ends the asset's last line, so that even a closing line comment there could not
    // swallow the call.
    return evaluate(tquAsset(QStringLiteral("tqu_login.js")) + u"\nzhixiuLogin("
                    + QString::fromUtf8(QJsonDocument(full).toJson(QJsonDocument::Compact))
                    + u");");
}

// Starts a reading run and returns without waiting for its outcome, which waitForFinal() picks up.
// Any asset other than the grades script is called through the timetable function, and a calendar
// that is not an object is passed as null.
void CampusScriptsTest::read(const QString &asset, bool timetable, const QJsonValue &calendar)
{
    m_nonce = QStringLiteral("read-%1").arg(++m_runs);
    const QString function = asset == u"tqu_grades.js" ? QStringLiteral("zhixiuReadGrades")
                                                       : QStringLiteral("zhixiuReadTimetable");
    // The braces give the nonce a scope of its own. Without them a second run in the same page
    // would declare the same constant again, which is a syntax error. A grades run ends as {const
    // nonce = "read-4"; zhixiuReadGrades(nonce, false, null);}.
    await(m_browser->runJavaScript(
        tquAsset(asset) + u"\n{const nonce = " + jsonText(m_nonce) + u"; " + function + u"(nonce, "
        + (timetable ? u"true" : u"false") + u", "
        + (calendar.isObject() ? jsonText(calendar) : QStringLiteral("null")) + u");}"));
}

// The run's final message: the first that is neither a stage nor a diagnostic only.
QJsonObject CampusScriptsTest::waitForFinal(const QString &nonce)
{
    QJsonObject found;
    // Empty when none came: the caller's comparison fails.
    (void)QTest::qWaitFor(
        [&] {
            for (const QJsonObject &message : std::as_const(m_reading)) {
                // A message with just a nonce and a diagnostic has two keys and is passed over.
                // One that carries an error beside its diagnostic has three and counts as final.
                if (message.value(u"nonce") == nonce && !message.contains(u"stage")
                    && !(message.size() == 2 && message.contains(u"diagnostic"))) {
                    found = message;
                    return true;
                }
            }
            return false;
        },
        kWaitMs);
    return found;
}

QStringList CampusScriptsTest::loginKinds() const
{
    QStringList kinds;
    for (const QJsonObject &message : m_login)
        kinds << message.value(u"kind").toString();
    return kinds;
}

// Counts the logged requests to one host since init() cleared the log. The method and path must
// both match exactly.
int CampusScriptsTest::requests(const QString &host, const QString &method, const QString &path)
{
    const QJsonArray log
        = m_sim.controlGet(u"/control/log?host=" + host).json.value(u"requests").toArray();
    int count = 0;
    for (const QJsonValue &entry : log) {
        const QJsonObject request = entry.toObject();
        // The whole comparison is evaluated first and adds 1 or 0.
        count += request.value(u"method") == method && request.value(u"path") == path;
    }
    return count;
}

bool CampusScriptsTest::scenario(const QJsonObject &switches)
{
    return m_sim.controlPost(QStringLiteral("/control/scenario"), switches).status == 200;
}

// Logs in the way the app does, unless CAS still knows the browser, and lands on the
// academic-affairs menu.
bool CampusScriptsTest::signIn()
{
    // One navigation: to the form, or through CAS and the hop to the menu.
    const qsizetype from = m_finished.size();
    await(m_browser->loadRequest(loginUrl()));
    // Any finished navigation will do here. When CAS still knows the browser, the load ends on the
    // other host under a different address, for which open() would wait in vain.
    if (!QTest::qWaitFor([&] { return m_finished.size() > from; }, kWaitMs))
        return false;
    const QUrl url(m_finished.last());
    // Still on the CAS host means the form is showing and has to be filled. Otherwise the
    // remembered login has already led on, and only the arrival at the menu is left to wait for.
    if (url.host() == TquSimProcess::casHost()) {
        const QVariant started = startLogin({{QStringLiteral("remember"), true},
                                             {QStringLiteral("auto"), true},
                                             {QStringLiteral("host"), TquSimProcess::casHost()},
                                             {QStringLiteral("username"), kUser},
                                             {QStringLiteral("password"), kPassword}});
        if (!started.toBool())
            return false;
    }
    const bool arrived = waitForPath(TquSimProcess::jwHost(), menuPath);
    m_login.clear();
    return arrived;
}

void CampusScriptsTest::assetsAreShipped()
{
    const QStringList functions {QStringLiteral("function zhixiuLogin("),
                                 QStringLiteral("function zhixiuReadTimetable("),
                                 QStringLiteral("function zhixiuReadGrades(")};
    const QStringList names {QStringLiteral("tqu_login.js"), QStringLiteral("tqu_timetable.js"),
                             QStringLiteral("tqu_grades.js")};
    // The two lists belong together by index, so a new script needs an entry in both at the same
    // position.
    for (qsizetype i = 0; i < names.size(); ++i)
        QVERIFY2(tquAsset(names[i]).contains(functions[i]), qPrintable(names[i]));
    QVERIFY(tquAsset(QStringLiteral("missing.js")).isEmpty());
}

// `started` is what startLogin() returns, `kinds` the complete list of messages, `posts` the
// number of forms sent to CAS. An empty `landing` means that the browser must still be on the
// login page.
void CampusScriptsTest::login_data()
{
    QTest::addColumn<QJsonObject>("switches");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<int>("posts");
    QTest::addColumn<QString>("landing");

    const QJsonObject none;
    const auto cas = [](const char *name, const QJsonValue &value) {
        return QJsonObject {{QStringLiteral("cas"), QJsonObject {{QLatin1String(name), value}}}};
    };
    QTest::newRow("automatic") << none << true << true << QStringList {u"submitted"_qs} << 1
                               << menuPath;
    // The same expectations as in the row before: a form that turns up 1200 ms late must change
    // neither the messages nor the single post.
    QTest::newRow("late form") << cas("lateFormMs", 1200) << true << true
                               << QStringList {u"submitted"_qs} << 1 << menuPath;
    QTest::newRow("by hand") << none << false << false << QStringList {u"manual"_qs} << 0
                             << QString();
    // Here the script declines at once, so `started` is false. In the slider row below it does
    // start, and the verification comes up only after that; both must end without a post.
    QTest::newRow("captcha") << cas("captcha", u"always"_qs) << true << false
                             << QStringList {u"verification"_qs} << 0 << QString();
    // The page opens its slider instead of posting the filled form.
    QTest::newRow("slider") << cas("slider", true) << true << true
                            << QStringList {u"verification"_qs} << 0 << QString();
}

void CampusScriptsTest::login()
{
    QFETCH(QJsonObject, switches);
    QFETCH(bool, automatic);
    QFETCH(bool, started);
    QFETCH(QStringList, kinds);
    QFETCH(int, posts);
    QFETCH(QString, landing);

    // The switches go first because they have to be in force when the login page is loaded.
    QVERIFY(scenario(switches));
    QVERIFY(open(loginUrl()));
    QJsonObject config {{QStringLiteral("remember"), true},
                        {QStringLiteral("auto"), automatic},
                        {QStringLiteral("host"), TquSimProcess::casHost()}};
    if (automatic) {
        config.insert(QStringLiteral("username"), kUser);
        config.insert(QStringLiteral("password"), kPassword);
    }
    QCOMPARE(startLogin(config).toBool(), started);
    // This waits only until enough messages are there. The exact comparison comes after the
    // landing check, so a surplus message sent in the meantime makes the case fail.
    QVERIFY2(QTest::qWaitFor([&] { return m_login.size() >= kinds.size(); }, kWaitMs),
             qPrintable(loginKinds().join(u' ')));
    if (!landing.isEmpty())
        QVERIFY(waitForPath(TquSimProcess::jwHost(), landing));
    else
        QCOMPARE(evaluate(QStringLiteral("location.pathname")).toString(),
                 QStringLiteral("/authserver/login"));
    QCOMPARE(loginKinds(), kinds);
    // The script numbers its messages from 1 without gaps, so three messages carry 1, 2 and 3 in
    // the order of arrival.
    for (qsizetype i = 0; i < m_login.size(); ++i)
        QCOMPARE(m_login[i].value(u"sequence").toInt(), i + 1);
    QCOMPARE(requests(TquSimProcess::casHost(), QStringLiteral("POST"),
                      QStringLiteral("/authserver/login")),
             posts);
}

// Both rows expect the same messages. `remember` changes only what the credentials message
// contains.
void CampusScriptsTest::typedCredentials_data()
{
    QTest::addColumn<bool>("remember");
    QTest::addColumn<QStringList>("kinds");
    QTest::newRow("remembered") << true
                                << QStringList {u"manual"_qs, u"credentials"_qs, u"submitted"_qs};
    QTest::newRow("not remembered")
        << false << QStringList {u"manual"_qs, u"credentials"_qs, u"submitted"_qs};
}

void CampusScriptsTest::typedCredentials()
{
    QFETCH(bool, remember);
    QFETCH(QStringList, kinds);
    QVERIFY(open(loginUrl()));
    QCOMPARE(startLogin({{QStringLiteral("remember"), remember}, {QStringLiteral("auto"), false}})
                 .toBool(),
             false);
    // The user types into the page and presses its button.
    evaluate(QStringLiteral("document.querySelector('#username').value = %1;"
                            " document.querySelector('#password').value = %2;"
                            " document.querySelector('#login_submit').click(); true")
                 .arg(jsonText(kUser), jsonText(kPassword)));
    QVERIFY(waitForPath(TquSimProcess::jwHost(), menuPath));
    QCOMPARE(loginKinds(), kinds);
    // The name always goes, so that another student is noticed; the password only to be kept.
    QCOMPARE(m_login[1].value(u"username").toString(), kUser);
    // The key itself must be missing when nothing is to be remembered; an empty password would not
    // do. Index 1 exists because the comparison of the kinds above has already passed.
    QCOMPARE(m_login[1].contains(u"password"), remember);
    if (remember)
        QCOMPARE(m_login[1].value(u"password").toString(), kPassword);
    // Exactly one post: the script may watch the page's own submission but must not add a second.
    QCOMPARE(requests(TquSimProcess::casHost(), QStringLiteral("POST"),
                      QStringLiteral("/authserver/login")),
             1);
}

// In both rows the page's host and the host in the config differ, once because of the page and
// once because of the config. Either way the password must stay out of the field.
void CampusScriptsTest::noPasswordOffTheLoginPage_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    // The academic-affairs system's own login page has a password field too.
    QTest::newRow("academic affairs")
        << https(TquSimProcess::jwHost(), QStringLiteral("/xtgl/login_slogin.html"))
        << TquSimProcess::casHost();
    QTest::newRow("another host than the app's") << loginUrl() << TquSimProcess::jwHost();
}

void CampusScriptsTest::noPasswordOffTheLoginPage()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QVERIFY(open(url));
    QCOMPARE(startLogin({{QStringLiteral("remember"), true},
                         {QStringLiteral("auto"), true},
                         {QStringLiteral("host"), host},
                         {QStringLiteral("username"), kUser},
                         {QStringLiteral("password"), kPassword}})
                 .toBool(),
             false);
    QCOMPARE(loginKinds(), QStringList {u"manual"_qs});
    // A page's tasks queued before this evaluation have run by its answer.
    QCOMPARE(evaluate(QStringLiteral("document.querySelector('input[type=\"password\"]').value"))
                 .toString(),
             QString());
    // Both login forms are checked in both rows, whichever page was opened.
    QCOMPARE(requests(TquSimProcess::casHost(), QStringLiteral("POST"),
                      QStringLiteral("/authserver/login")),
             0);
    QCOMPARE(requests(TquSimProcess::jwHost(), QStringLiteral("POST"),
                      QStringLiteral("/xtgl/login_slogin.html")),
             0);
}

void CampusScriptsTest::rejectedPasswordShowsTheFormAgain()
{
    // The detector wants a word from each of its two lists. This text offers 密码 and 错误, while the
    // default that init() restores ends in 有误 and has nothing from the second list.
    QVERIFY(scenario({{QStringLiteral("cas"),
                       QJsonObject {{QStringLiteral("errorText"), u"用户名或密码错误"_qs}}}}));
    QVERIFY(open(loginUrl()));
    QVERIFY(startLogin({{QStringLiteral("remember"), true},
                        {QStringLiteral("auto"), true},
                        {QStringLiteral("host"), TquSimProcess::casHost()},
                        {QStringLiteral("username"), kUser},
                        {QStringLiteral("password"), QStringLiteral("not-the-password")}})
                .toBool());
    // The post shows up in the log before the answering page has loaded, so the browser must also
    // be back on a finished page before scripts are evaluated in it.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return requests(TquSimProcess::casHost(), QStringLiteral("POST"),
                            QStringLiteral("/authserver/login"))
                == 1
                && m_browser->currentUrl() == m_finished.last();
        },
        kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return evaluate(errorDetector).toBool(); }, kWaitMs));
    QCOMPARE(loginKinds(), QStringList {u"submitted"_qs});
    // The app installs the script again without an automatic login: the user's turn.
    m_login.clear();
    // The config again asks for an automatic login with the same password. The refusal therefore
    // comes from the script, which keeps a rejected password from being sent over and over.
    QCOMPARE(startLogin({{QStringLiteral("remember"), true},
                         {QStringLiteral("auto"), true},
                         {QStringLiteral("host"), TquSimProcess::casHost()},
                         {QStringLiteral("username"), kUser},
                         {QStringLiteral("password"), QStringLiteral("not-the-password")}})
                 .toBool(),
             false);
    QCOMPARE(loginKinds(), QStringList {u"manual"_qs});
}

// `term` is what the first run, on the menu page, must report as its calendar. It is also handed
// to the second run, with whatever it lacks.
void CampusScriptsTest::timetableFlow_data()
{
    QTest::addColumn<QString>("calendar");
    QTest::addColumn<QJsonObject>("term");
    QTest::newRow("term in hidden inputs")
        << u"inputs"_qs
        << QJsonObject {{QStringLiteral("year"), 2025},
                        {QStringLiteral("semester"), 2},
                        {QStringLiteral("term_code"), QStringLiteral("12")},
                        {QStringLiteral("week_one_monday"), QStringLiteral("2026-02-23")}};
    // The timetable page's selection then names the term.
    QTest::newRow("term in words only")
        << u"heading"_qs
        << QJsonObject {{QStringLiteral("week_one_monday"), QStringLiteral("2026-02-23")}};
}

void CampusScriptsTest::timetableFlow()
{
    QFETCH(QString, calendar);
    QFETCH(QJsonObject, term);
    QVERIFY(scenario({{QStringLiteral("jw"),
                       QJsonObject {{QStringLiteral("termYear"), 2025},
                                    {QStringLiteral("termCode"), QStringLiteral("12")},
                                    {QStringLiteral("weekOneMonday"), QStringLiteral("2026-02-23")},
                                    {QStringLiteral("calendar"), calendar}}}}));
    QVERIFY(signIn());
    read(QStringLiteral("tqu_timetable.js"), true);
    // On the menu page the run ends by asking for the timetable page instead of delivering data.
    // The whole object is compared, so an additional key would fail too.
    const QJsonObject open = waitForFinal(m_nonce);
    QCOMPARE(open,
             (QJsonObject {{QStringLiteral("nonce"), m_nonce},
                           {QStringLiteral("openTimetable"), true},
                           {QStringLiteral("calendar"), term}}));

    // The local variable `open` hides the member function, hence this->.
    QVERIFY(this->open(timetableUrl));
    // The calendar found on the menu page is carried over to the next page by the caller. This run
    // has a new nonce, so the first run's messages, still in the list, do not count for it.
    read(QStringLiteral("tqu_timetable.js"), true, term);
    const QJsonObject final = waitForFinal(m_nonce);
    QCOMPARE(final.value(u"student").toString(), kUser);
    const QJsonObject data = final.value(u"data").toObject();
    // Year and semester are expected in both rows, also where the calendar passed in has only the
    // Monday.
    QCOMPARE(data.value(u"year"), QJsonValue(2025));
    QCOMPARE(data.value(u"semester"), QJsonValue(2));
    QCOMPARE(data.value(u"week_one_monday"), QJsonValue(u"2026-02-23"_qs));
    QStringList names;
    for (const QJsonValue &course : data.value(u"kbList").toArray())
        names << course.toObject().value(u"kcmc").toString();
    QCOMPARE(names.size(), 10);
    QCOMPARE(names.first(), QStringLiteral("高等数学A(一)"));
    QCOMPARE(names.last(), QStringLiteral("中国古典诗词鉴赏"));
    QCOMPARE(data.value(u"sjkList").toArray().size(), 1);
    // The run's first message must announce the reading. The iterator is valid without a check,
    // because the final message found above has the same nonce.
    const auto first = std::find_if(m_reading.cbegin(), m_reading.cend(),
                                    [&](const auto &m) { return m.value(u"nonce") == m_nonce; });
    QCOMPARE(first->value(u"stage").toString(), QStringLiteral("reading"));
}

void CampusScriptsTest::loginOnlyVisit()
{
    QVERIFY(signIn());
    // With the flag false, the same script on the same menu page reports the login instead of
    // asking for the timetable page.
    read(QStringLiteral("tqu_timetable.js"), false);
    // The site names whose login it is, whoever typed the password.
    QCOMPARE(waitForFinal(m_nonce),
             (QJsonObject {{QStringLiteral("nonce"), m_nonce},
                           {QStringLiteral("authenticated"), true},
                           {QStringLiteral("student"), kUser}}));
    // The one message is the final one: no stage precedes it, since nothing is read.
    QCOMPARE(m_reading.size(), 1);
}

// `before` is empty, the word expire, or a script that changes the page; readingFailures() tells
// them apart in that order of checks. `error` is the code the run must end with.
void CampusScriptsTest::readingFailures_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QJsonObject>("switches");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("error");

    const auto jw = [](const char *name, const QJsonValue &value) {
        return QJsonObject {{QStringLiteral("jw"), QJsonObject {{QLatin1String(name), value}}}};
    };
    const QString expire = QStringLiteral("expire");
    const QString timetable = QStringLiteral("tqu_timetable.js");
    const QString grades = QStringLiteral("tqu_grades.js");
    QTest::newRow("timetable, session ended")
        << timetable << timetableUrl << QJsonObject() << expire << u"login"_qs;
    QTest::newRow("grades, session ended")
        << grades << gradesUrl << QJsonObject() << expire << u"login"_qs;
    QTest::newRow("timetable, truncated")
        << timetable << timetableUrl << jw("malformed", u"truncated"_qs) << QString()
        << u"format"_qs;
    QTest::newRow("timetable, lists as text")
        << timetable << timetableUrl << jw("malformed", u"shape"_qs) << QString() << u"format"_qs;
    QTest::newRow("timetable, busy page")
        << timetable << timetableUrl << jw("malformed", u"html"_qs) << QString() << u"format"_qs;
    QTest::newRow("grades, lists as text")
        << grades << gradesUrl << jw("malformed", u"shape"_qs) << QString() << u"format"_qs;
    // The calendar shows a term code the university does not use.
    QTest::newRow("unknown term")
        << timetable << https(TquSimProcess::jwHost(), menuPath) << QJsonObject()
        << QStringLiteral("document.querySelector('#area_five #xqm').value = '9'; true")
        << u"term"_qs;
}

void CampusScriptsTest::readingFailures()
{
    QFETCH(QString, asset);
    QFETCH(QString, page);
    QFETCH(QJsonObject, switches);
    QFETCH(QString, before);
    QFETCH(QString, error);

    QVERIFY(signIn());
    // The page is loaded before the switches change and before the session is ended, so it comes
    // up normally and the trouble meets the script's own reading.
    QVERIFY(open(page));
    QVERIFY(scenario(switches));
    if (before == u"expire") {
        QCOMPARE(m_sim
                     .controlPost(QStringLiteral("/control/expire"),
                                  {{QStringLiteral("host"), TquSimProcess::jwHost()}})
                     .status,
                 200);
    } else if (!before.isEmpty()) {
        // The term field may be added after the page has finished loading. Setting its value too
        // early would act on null and raise an error in the page.
        QVERIFY(QTest::qWaitFor(
            [&] { return evaluate(u"!!document.querySelector('#area_five #xqm')"_qs).toBool(); },
            kWaitMs));
        QVERIFY(evaluate(before).toBool());
    }
    const QJsonObject calendar {{QStringLiteral("year"), 2025}, {QStringLiteral("semester"), 1}};
    read(asset, true, calendar);
    QCOMPARE(waitForFinal(m_nonce).value(u"error").toString(), error);
}

void CampusScriptsTest::verificationPausesReading()
{
    QVERIFY(
        scenario({{QStringLiteral("jw"), QJsonObject {{QStringLiteral("verification"), true}}}}));
    QVERIFY(signIn());
    QVERIFY(open(gradesUrl));
    read(QStringLiteral("tqu_grades.js"), false);
    // The stage message is not a final one, so waitForFinal() would pass it over; the case waits
    // for it here on its own.
    QVERIFY(QTest::qWaitFor([&] { return !m_reading.isEmpty(); }, kWaitMs));
    QCOMPARE(m_reading.first(),
             (QJsonObject {{QStringLiteral("nonce"), m_nonce},
                           {QStringLiteral("stage"), u"verification"_qs}}));
    // The user drags the slider through: the page checks it and removes its overlay.
    evaluate(QStringLiteral(
        "fetch('/dx/verify.html', {method: 'POST', headers: {'Content-Type':"
        " 'application/x-www-form-urlencoded'}, body: 'moveLength=250&canvasLength=250'})"
        ".then(() => document.getElementById('jwVerify').remove()); true"));
    // The nonce is still that of the first read(): the paused run must go on by itself once the
    // overlay is gone. The 23 records are the gradeCount set by init().
    const QJsonObject final = waitForFinal(m_nonce);
    QCOMPARE(final.value(u"data").toObject().value(u"records").toArray().size(), 23);
    QCOMPARE(m_reading.at(1).value(u"stage").toString(), QStringLiteral("reading"));
}

void CampusScriptsTest::abortedReadingSendsNothing()
{
    QVERIFY(signIn());
    QVERIFY(open(timetableUrl));
    // Switched on after the page has loaded, so that the delay holds up the requests that follow
    // and not the page itself.
    QVERIFY(scenario({{QStringLiteral("jw"),
                       QJsonObject {{QStringLiteral("hang"), u"delay"_qs},
                                    {QStringLiteral("hangDelayMs"), 1500}}}}));
    read(QStringLiteral("tqu_timetable.js"), true,
         QJsonObject {{QStringLiteral("year"), 2025}, {QStringLiteral("semester"), 1}});
    // Without this wait the abort could come before the run has begun, and the case would prove
    // nothing.
    QVERIFY(QTest::qWaitFor([&] { return !m_reading.isEmpty(); }, kWaitMs));
    evaluate(QStringLiteral("window.__zhixiuRequest?.abort(); true"));
    // A request sent after the aborted one, held as long: once it is answered, the aborted
    // one would have been too.
    evaluate(QStringLiteral(
        "window.later = 0; fetch('/kbcx/xskbcx_cxXsgrkb.html', {method: 'POST', headers:"
        " {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'xnm=2025&xqm=3'})"
        ".then(r => r.text()).then(() => { window.later = 1; }); true"));
    QVERIFY(QTest::qWaitFor([&] { return evaluate(u"window.later"_qs).toInt() == 1; }, kWaitMs));
    // The stage message stays alone: an aborted run must report neither data nor an error.
    QCOMPARE(m_reading.size(), 1);
    QCOMPARE(m_reading.first().value(u"stage").toString(), QStringLiteral("reading"));
}

void CampusScriptsTest::allGradePages()
{
    QVERIFY(scenario({{QStringLiteral("jw"), QJsonObject {{QStringLiteral("gradeCount"), 230}}}}));
    QVERIFY(signIn());
    // Read from the menu, the grades script only asks for its page, as the timetable script does
    // in timetableFlow().
    read(QStringLiteral("tqu_grades.js"), false);
    QCOMPARE(
        waitForFinal(m_nonce),
        (QJsonObject {{QStringLiteral("nonce"), m_nonce}, {QStringLiteral("openGrades"), true}}));
    QVERIFY(open(gradesUrl));
    const QString data = QStringLiteral("/cjcx/cjcx_cxXsgrcj.html");
    // The page's own query of its first page comes first.
    QVERIFY(QTest::qWaitFor(
        [&] { return requests(TquSimProcess::jwHost(), QStringLiteral("POST"), data) == 1; },
        kWaitMs));
    // Started only after the page's own query is in the log, so that the total at the end has a
    // fixed meaning: 1 from the page and 3 from the script, whose pages hold 100, 100 and 30
    // records.
    read(QStringLiteral("tqu_grades.js"), false);
    const QJsonArray records
        = waitForFinal(m_nonce).value(u"data").toObject().value(u"records").toArray();
    QCOMPARE(records.size(), 230);
    // The full record is compared. Year and semester arrive as numbers, while grade, credits and
    // grade point remain text, so 5.0 keeps its decimal.
    QCOMPARE(records.first().toObject(),
             (QJsonObject {{QStringLiteral("year"), 2023},
                           {QStringLiteral("semester"), 1},
                           {QStringLiteral("course"), u"高等数学A(一)"_qs},
                           {QStringLiteral("course_code"), u"MATH1001"_qs},
                           {QStringLiteral("grade"), u"52"_qs},
                           {QStringLiteral("credits"), u"5.0"_qs},
                           {QStringLiteral("grade_point"), u"0.00"_qs},
                           {QStringLiteral("course_type"), u"必修"_qs},
                           {QStringLiteral("exam_type"), u"正常考试"_qs},
                           {QStringLiteral("remark"), u"需补考"_qs},
                           {QStringLiteral("invalidated"), false}}));
    QCOMPARE(records.at(8).toObject().value(u"semester"), QJsonValue(2));
    // Three pages of 100 besides the page's own query.
    QCOMPARE(requests(TquSimProcess::jwHost(), QStringLiteral("POST"), data), 4);
}

// Expands to a main() with a QApplication when Qt Widgets is linked, which the browser's view
// needs. The moc output is included below because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_MAIN(CampusScriptsTest)
#include "campus_scripts_test.moc"
