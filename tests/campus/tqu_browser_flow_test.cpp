// The campus browser's flow over an engine in memory: the test plays the school's pages and
// the page scripts' messages.

#include "await.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_flow.h"
#include "campus/tqu_session.h"
#include "fake_web_engine.h"
#include "memory_platform.h"
#include "service/detached_task.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::campus;
using zhixiu::testing::await;
using Phase = TquBrowserFlow::Phase;

namespace {

// Upper bound in milliseconds for the waits below. QTest::qWaitFor returns as soon as its
// condition holds, so a generous bound costs time only in a run that fails.
constexpr int kWaitMs = 10'000;
const QString kUser = QStringLiteral("2023001");
const QString kOther = QStringLiteral("2023999");
const QString kPassword = QStringLiteral("tqu-Pass-7");
// This text and the next are compared character by character with what the flow shows, so a new
// wording in the flow has to be repeated here.
const QString kAccountChanged = QStringLiteral("学校账号已变化，请先退出棠大登录，再连接新账号");
const QString kRejected = QStringLiteral("学校没有接受已保存的密码，请确认后重新登录");

// Joins host and path as they are, so a path has to bring its own leading slash. An empty path
// gives the bare origin, which the rows for the message platform extend themselves.
QString https(const QString &host, const QString &path)
{
    return QStringLiteral("https://") + host + path;
}
QString cas()
{
    return https(schoolHosts().cas, QStringLiteral("/authserver/login?service=x"));
}
QString jw(const QString &path)
{
    return https(schoolHosts().academicAffairs, path);
}
const QString kMenu = QStringLiteral("/xtgl/index_initMenu.html");
// Compared as a whole URL, query included, with what the flow loads: another order of the two
// parameters would already be a different page to these tests.
const QString kTimetable
    = QStringLiteral("/kbcx/xskbcx_cxXskbcxIndex.html?gnmkdm=N2151&layout=default");

// ordered_json writes its keys in insertion order, so comparing two of these strings checks the
// order of the keys as well as their values.
QString json(const nlohmann::ordered_json &value)
{
    return QString::fromStdString(value.dump());
}

// The JSON a script call was given after `marker`, up to the call's end.
nlohmann::ordered_json argumentAfter(const QString &script, const QString &marker)
{
    // Takes the last occurrence of the marker and cuts at the last closing parenthesis. With the
    // marker "(nonce, true, " a call ending in (nonce, true, {"year":2025}) yields {"year":2025}.
    const qsizetype from = script.lastIndexOf(marker);
    if (from < 0)
        return {};
    const QString rest = script.mid(from + marker.size());
    // With exceptions switched off, text that is not JSON gives a discarded value, so a wrong
    // script shows up as a failed comparison and not as an exception out of the test.
    return nlohmann::ordered_json::parse(rest.left(rest.lastIndexOf(u')')).toStdString(), nullptr,
                                         false);
}

} // namespace

// Each test prepares the store and the options, then calls open(), which starts the flow; the flow
// in turn asks for a controller, and that hands the test its fake engine. From there the test
// plays both sides: show() is a page the school opens, login() and reading() are what the page
// scripts report, and phase(), message() and result() are what is checked.
class TquBrowserFlowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_temp;
    // Its secure store backs the session, so what a test writes through stored() is what the
    // session finds there, and what the session saves can be read back the same way.
    std::unique_ptr<testing::MemoryPlatform> m_platform;
    std::shared_ptr<TquSession> m_session;
    // Not owned: the controller holds the engine, and the pointer is good only while that
    // controller lives. Checks made after the flow has closed go through m_loads instead.
    testing::FakeWebEngine *m_engine = nullptr;
    // The pages the browser was asked to load, also once it is gone.
    std::shared_ptr<QList<QUrl>> m_loads;
    std::unique_ptr<TquBrowserFlow> m_flow;
    // What the school's page answers: is a login form shown, does the login script start.
    bool m_form = true;
    // The fake engine's answer to the login script. In these tests true leads to
    // Phase::AutomaticLogin and false leaves the form to the user in Phase::ManualLogin.
    bool m_loginStarts = false;
    // open() passes these to the flow's constructor, so a test that needs another time-out sets it
    // before calling open().
    TquBrowserFlowOptions m_options;

    // A reference into the store itself: writing here bypasses the session, which is how a test
    // starts with records from an earlier run. The keys come from the session, so its naming is
    // not repeated here.
    QHash<QString, QString> &stored() { return m_platform->secureStore->values; }

    // This device's login: its source id, cookies and (when given) whose it is.
    void establish(const QString &owner = QString())
    {
        // The source id is the same "S" that savePassword() writes, which makes the saved password
        // belong to this login. The old cookie value lets a test tell kept cookies from the "new"
        // ones the site sets later.
        nlohmann::ordered_json record {
            {"source_id", "S"},
            {"cookies", {{academicAffairsOrigin().toStdString(), "JSESSIONID=old"}}}};
        // Without an owner the key is left out altogether. That is the state of a login whose
        // student is not known yet, which several tests start from.
        if (!owner.isEmpty())
            record["cas_username"] = owner.toStdString();
        stored()[m_session->storageKey()] = json(record);
    }
    // "保持登录" with a saved password for the established login.
    void savePassword(const QString &username = kUser)
    {
        // Written straight to the store, so the password counts as saved before the flow starts.
        // Call it together with establish(), and before open().
        stored()[m_session->loginKey()] = json({{"enabled", true},
                                                {"source_id", "S"},
                                                {"username", username.toStdString()},
                                                {"password", kPassword.toStdString()},
                                                {"cas_host", schoolHosts().cas.toStdString()}});
    }

    // Starts a flow and returns once the browser was asked for its first page, so a test can use
    // m_engine right away. It suits only visits that get the browser at once; one that has to
    // queue for it would run into the time limit here.
    TquBrowserFlow &open(TquVisitRequest request = {})
    {
        m_flow
            = std::make_unique<TquBrowserFlow>(m_session, m_platform->random, request, m_options);
        m_flow->start();
        // QVERIFY leaves its function with a plain return, which does not compile in a function
        // returning a reference, hence the lambda. A failure is recorded there, but open() itself
        // still carries on and returns the flow.
        [&] {
            QVERIFY(
                QTest::qWaitFor([&] { return m_engine && !m_engine->loaded.isEmpty(); }, kWaitMs));
        }();
        return *m_flow;
    }
    TquBrowserFlow &open(TquVisitMode mode, const QString &service = {}, bool background = false)
    {
        TquVisitRequest request;
        request.mode = mode;
        request.service = service;
        request.background = background;
        return open(request);
    }

    // Matches by substring over all scripts the engine was given, oldest first. The callers depend
    // on that order: last() is the latest run, and size() counts the runs so far.
    QStringList scriptsWith(const QString &marker) const
    {
        QStringList found;
        for (const QString &script : std::as_const(m_engine->scripts))
            if (script.contains(marker))
                found << script;
        return found;
    }
    int loginScripts() const { return int(scriptsWith(QStringLiteral("zhixiuLogin(")).size()); }
    // The configuration of the last login script.
    nlohmann::ordered_json loginConfig() const
    {
        const QStringList scripts = scriptsWith(QStringLiteral("zhixiuLogin("));
        return scripts.isEmpty() ? nlohmann::ordered_json()
                                 : argumentAfter(scripts.last(), QStringLiteral("zhixiuLogin("));
    }
    // The count runs from the engine's creation and not from this call: after a first form has had
    // its script, the script for the second form is awaited with 2.
    bool waitForLoginScripts(int count)
    {
        return QTest::qWaitFor([&] { return loginScripts() >= count; }, kWaitMs);
    }
    // Waits for the next run of a reading script; its nonce, or empty when none came.
    QString nextRun()
    {
        // m_runs is the number of reading scripts already taken, so only a further one ends the
        // wait. The nonce is cleared first so that the one of an earlier run is not left standing
        // while waiting.
        const QString marker = QStringLiteral("zhixiuRead");
        m_readNonce.clear();
        (void)QTest::qWaitFor([&] { return scriptsWith(marker).size() > m_runs; }, kWaitMs);
        const QStringList scripts = scriptsWith(marker);
        // Jumps to the total, not one further: with one run taken and three scripts present, the
        // third supplies the nonce and the second is passed over.
        m_runs = scripts.size();
        // Reads the nonce out of the script text, where the flow writes it as a constant: const
        // nonce = "abc" gives abc. A change to that line in the flow's script needs the same
        // change here.
        static const QRegularExpression pattern(QStringLiteral("const nonce = \"([^\"]+)\""));
        if (!scripts.isEmpty())
            m_readNonce = pattern.match(scripts.last()).captured(1);
        return m_readNonce;
    }
    // Polls while the event loop runs, so a phase that begins and ends between two looks can be
    // missed. Wait for phases that last until the test does something.
    bool waitForPhase(Phase phase)
    {
        return QTest::qWaitFor([&] { return m_flow->phase() == phase; }, kWaitMs);
    }
    bool waitForMessage(const QString &text)
    {
        return QTest::qWaitFor([&] { return m_flow->message() == text; }, kWaitMs);
    }

    // Speaks as the login script of the form shown last: the nonce comes from that script's
    // configuration, and the sequence number rises across forms, starting with 1. Both replace
    // whatever the message carries, so tests of bad values post to the engine directly.
    void login(const nlohmann::ordered_json &message)
    {
        nlohmann::ordered_json full = message;
        full["nonce"] = loginConfig().value("nonce", std::string());
        full["sequence"] = ++m_sequence;
        m_engine->post(QStringLiteral("ZhixiuLogin"), json(full));
    }
    // A message of the next reading run, or with `sameRun` of the one before.
    void reading(nlohmann::ordered_json message, bool sameRun = false)
    {
        // Taking a new run waits until the flow has started one. For a second message from a run
        // already taken, pass `sameRun`, or this waits for a script that is not coming.
        if (!sameRun)
            nextRun();
        message["nonce"] = m_readNonce.toStdString();
        m_engine->post(QStringLiteral("ZhixiuTimetable"), json(message));
    }
    // The school's site sets a session cookie, as after a login.
    void siteSetsCookie(const QString &origin, const QString &name, const QString &value)
    {
        // Host-only, as the school's sites set theirs.
        QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
        cookie.setDomain(QUrl(origin).host());
        cookie.setPath(QStringLiteral("/"));
        cookie.setSecure(true);
        m_engine->siteSets(cookie);
    }
    // The CAS form by hand: shown, then submitted, then the academic-affairs menu.
    void loginByHandTo(const QString &landing, const std::optional<QString> &typed = kUser)
    {
        // Sets the answers that make the flow find a form and leave it to the user. Call it after
        // open(). A QVERIFY that fails in here ends only this helper, and the calling test goes on
        // to its next step.
        m_form = true;
        m_loginStarts = false;
        // Counted beforehand, so that the wait below is for this form's script even if earlier
        // forms had theirs.
        const int before = loginScripts();
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(waitForLoginScripts(before + 1));
        QVERIFY(waitForPhase(Phase::ManualLogin));
        if (typed) {
            // The password goes along only with "remember" on. Without a typed name no credentials
            // message is sent at all, as when no script saw the form.
            nlohmann::ordered_json credentials {{"kind", "credentials"},
                                                {"username", typed->toStdString()}};
            if (m_session->rememberLogin())
                credentials["password"] = kPassword.toStdString();
            login(credentials);
        }
        login({{"kind", "submitted"}});
        // The cookie is in the jar before the landing page is shown, since that page can already
        // lead the flow to read data or hand cookies over.
        siteSetsCookie(academicAffairsOrigin(), QStringLiteral("JSESSIONID"),
                       QStringLiteral("new"));
        QVERIFY(m_engine->show(QUrl(landing)));
    }
    // Expecting nullopt means the visit ended without a result, as after cancel(); otherwise
    // retry, cookies and data must all match. On a mismatch it prints what it got, because the
    // QVERIFY around it would report only "false".
    bool closedWith(const std::optional<TquVisitResult> &expected)
    {
        if (!waitForPhase(Phase::Closed)) {
            qWarning() << "still open in" << m_flow->phase()
                       << m_flow->message().value_or(QString());
            return false;
        }
        const std::optional<TquVisitResult> &got = m_flow->result();
        if (got.has_value() != expected.has_value()
            || (got
                && (got->retry != expected->retry || got->cookies != expected->cookies
                    || got->data != expected->data))) {
            qWarning() << "closed with"
                       << (got ? QString::fromStdString(got->data.dump()) + u' ' + got->cookies
                                   + u' ' + QString::number(got->retry)
                               : QStringLiteral("(cancel)"));
            return false;
        }
        return true;
    }
    // A visit that succeeded with nothing to hand over: a result with all its members at their
    // defaults.
    static TquVisitResult done() { return {}; }
    static TquVisitResult retry()
    {
        TquVisitResult result;
        result.retry = true;
        return result;
    }

    qint64 m_sequence = 0;
    // How many reading scripts nextRun() has taken from the current engine. It goes back to zero
    // with each new test, as the new engine's list of scripts starts empty too.
    qsizetype m_runs = 0;
    QString m_readNonce;

private Q_SLOTS:
    // Qt runs this before each test function and again before each of its data rows, so rows share
    // no store, session or counters.
    void init()
    {
        m_platform = std::make_unique<testing::MemoryPlatform>();
        m_session = std::make_shared<TquSession>(QStringLiteral("https://zhixiu.test"),
                                                 QStringLiteral("alice"), m_platform->secureStore,
                                                 m_platform->random);
        m_form = true;
        m_loginStarts = false;
        m_sequence = 0;
        m_runs = 0;
        m_readNonce.clear();
        m_engine = nullptr;
        m_loads = std::make_shared<QList<QUrl>>();
        m_options = {};
        // Millisecond delays let the flow settle and look again almost at once. The response
        // time-out is left at its default here, so only the tests about time-outs shorten it.
        m_options.settleDelay = std::chrono::milliseconds(1);
        m_options.recheckDelay = std::chrono::milliseconds(5);
        m_options.stalledChecks = 2;
        m_options.asset = [](const QString &name) -> QString {
            return QStringLiteral("/*") + name + QStringLiteral("*/");
        };
        m_options.makeController = [this] {
            auto engine = std::make_unique<testing::FakeWebEngine>();
            // The raw pointer has to be taken before the engine moves into the controller, as the
            // unique_ptr is empty afterwards. The load log is shared and outlives the engine.
            m_engine = engine.get();
            m_loads = m_engine->loadLog;
            // The two flags are read at each call and not when the engine is made, so a test can
            // let a form appear on a page that is already open. A script that matches neither test
            // gets an invalid QVariant, as if it returned nothing.
            m_engine->script = [this](const QString &script) -> QVariant {
                if (script.contains(u"zhixiuLogin("))
                    return m_loginStarts;
                if (script.startsWith(u"Array.from(document.querySelectorAll('input[type="))
                    return m_form;
                return {};
            };
            TquBrowserOptions options;
            options.tempDirectory = m_temp.path();
            return std::make_unique<TquBrowserController>(std::move(engine), options);
        };
    }

    void cleanup()
    {
        // The order matters. Destroying the flow lets go of the browser, which may take a few
        // turns of the event loop; the session's outstanding work is awaited next, and the rest of
        // the loop is drained last. The browser and the pending operations are process-wide, so
        // leftovers would reach into the next test.
        m_flow.reset();
        QVERIFY(QTest::qWaitFor([] { return !TquBrowserController::active(); }, kWaitMs));
        await(TquSession::finishPendingOperations());
        testing::drain();
    }

    void automaticLoginRecordsTheStudentTheSiteNames()
    {
        // No owner is recorded, so the name found at the end can only have been learnt during this
        // visit.
        establish();
        savePassword();
        m_loginStarts = true;
        TquBrowserFlow &flow = open();
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(waitForPhase(Phase::AutomaticLogin));
        QVERIFY(!flow.onLoginForm());
        const nlohmann::ordered_json config = loginConfig();
        // The fallback is the opposite of the expected value, here and in the similar checks
        // below, so a key missing from the configuration fails the test too.
        QCOMPARE(config.value("auto", false), true);
        QCOMPARE(config.value("username", std::string()), kUser.toStdString());
        login({{"kind", "submitted"}, {"automatic", true}});
        // The ticket page is only a stop on the way from CAS to the menu; the reading starts from
        // the menu.
        QVERIFY(m_engine->show(QUrl(jw(QStringLiteral("/sso/jznewsixlogin?ticket=ST-1")))));
        QVERIFY(m_engine->show(QUrl(jw(kMenu))));
        QVERIFY(waitForPhase(Phase::Reading));
        reading({{"authenticated", true}, {"student", kUser.toStdString()}});
        QVERIFY(closedWith(done()));
        await(m_session->load());
        QCOMPARE(m_session->casUsername(), std::optional<QString>(kUser));
        // The browser was cleaned up: channels gone, cookies deleted.
        QVERIFY(!TquBrowserController::active());
    }

    // Whose login a visit ends with: the site's word first, then the typed name; an owner that
    // cannot be told never matches this device's login.
    void ownerOfTheLogin_data()
    {
        // "established" and "recorded" describe the login stored beforehand, "typed" the name
        // entered in the form and "shown" the name the site reports. An empty "typed" or "shown"
        // means that message part is not sent; an empty "owner" means the visit must be refused.
        QTest::addColumn<bool>("established");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<bool>("signIn");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("owner");

        const QString none;
        QTest::newRow("first login") << false << none << true << kUser << kUser << kUser;
        QTest::newRow("first login, no script saw the form")
            << false << none << true << none << kUser << kUser;
        QTest::newRow("same student") << true << kUser << true << kUser << kUser << kUser;
        QTest::newRow("another student typed") << true << kUser << true << kOther << kOther << none;
        QTest::newRow("another student, only the site tells")
            << true << kUser << true << none << kOther << none;
        QTest::newRow("owner unknown, another login here")
            << true << none << true << none << kOther << none;
        // The stored login has no owner, 2023999 is typed and the site names nobody. Nothing shows
        // that both are the same student, so the visit is refused and the record stays without an
        // owner.
        QTest::newRow("owner unknown, another name typed")
            << true << none << true << kOther << none << none;
        // Nobody signs in here: the old session still works and the site names 2023001, which
        // fills in the missing owner.
        QTest::newRow("owner unknown, restored session")
            << true << none << false << none << kUser << kUser;
    }

    void ownerOfTheLogin()
    {
        QFETCH(bool, established);
        QFETCH(QString, recorded);
        QFETCH(bool, signIn);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, owner);
        if (established)
            establish(recorded);
        // With this on, loginByHandTo() sends the password with the typed name, which the check of
        // the saved login at the end depends on.
        await(m_session->setRememberLogin(true));
        TquBrowserFlow &flow = open();
        if (signIn)
            loginByHandTo(jw(kMenu),
                          typed.isEmpty() ? std::nullopt : std::optional<QString>(typed));
        else
            QVERIFY(m_engine->show(QUrl(jw(kMenu))));
        nlohmann::ordered_json answer {{"authenticated", true}};
        if (!shown.isEmpty())
            answer["student"] = shown.toStdString();
        reading(answer);
        if (owner.isEmpty()) {
            QVERIFY(waitForMessage(kAccountChanged));
            // The refused login must not stay behind as pending, or it could still be taken over
            // later. The flow itself remains open with its message, so the test has to cancel it.
            QCOMPARE(m_session->pendingLogin(), nullptr);
            flow.cancel();
            QVERIFY(closedWith(std::nullopt));
            // Another student's cookies are not kept either.
            QVERIFY(!stored().value(m_session->storageKey()).contains(u"JSESSIONID=new"));
        } else {
            QVERIFY(closedWith(done()));
            await(m_session->load());
            QCOMPARE(m_session->casUsername(), std::optional<QString>(owner));
        }
        await(m_session->load());
        QCOMPARE(m_session->casUsername().value_or(QString()), owner.isEmpty() ? recorded : owner);
        // The saved password is only ever the owner's.
        await(m_session->loadLogin());
        const std::shared_ptr<const TquLogin> saved = m_session->savedLogin();
        // A password is expected only where the accepted owner is also the name typed. If the site
        // alone named the student, there is no typed password to tie to them and nothing may be
        // saved.
        QCOMPARE(saved ? saved->username : QString(),
                 !owner.isEmpty() && typed == owner ? owner : QString());
    }

    // Leaving keeps an established login's freshest cookies, once, unless the visit was to type
    // the password again; a failure to keep them is logged, not shown.
    void leavingKeepsTheCookies_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("storeFails");
        QTest::addColumn<QString>("kept");
        QTest::newRow("timetable") << int(TquVisitMode::Timetable) << false << u"JSESSIONID=new"_qs;
        QTest::newRow("password update")
            << int(TquVisitMode::UpdatePassword) << false << u"JSESSIONID=old"_qs;
        QTest::newRow("store fails")
            << int(TquVisitMode::Timetable) << true << u"JSESSIONID=old"_qs;
    }

    void leavingKeepsTheCookies()
    {
        QFETCH(int, mode);
        QFETCH(bool, storeFails);
        QFETCH(QString, kept);
        establish(kUser);
        TquBrowserFlow &flow = open(TquVisitMode(mode));
        siteSetsCookie(academicAffairsOrigin(), QStringLiteral("JSESSIONID"),
                       QStringLiteral("new"));
        // The cookie has to be in the jar before cancel(), or there would be no fresher cookie to
        // keep. Writes are made to fail only after the old record is stored, so just the write on
        // leaving is hit.
        QVERIFY(QTest::qWaitFor([&] { return m_engine->jar.size() == 1; }, kWaitMs));
        m_platform->secureStore->failWrites = storeFails;
        if (storeFails)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(u"keeping the login's cookies failed"_qs));
        flow.cancel();
        QVERIFY(closedWith(std::nullopt));
        QVERIFY2(stored().value(m_session->storageKey()).contains(kept),
                 qPrintable(stored().value(m_session->storageKey())));
    }

    // A service hand-over off the academic-affairs site has only the typed name to go by.
    void handOverNeedsAKnownOwner()
    {
        establish();
        TquBrowserFlow &flow = open(TquVisitMode::Service, QStringLiteral("empty_classroom"));
        // The portal's own cookie is present, so a missing session cannot be what makes the
        // hand-over fail; what is missing is a name, both in the stored record and from the form.
        siteSetsCookie(portalOrigin(), QStringLiteral("JSESSIONID"), QStringLiteral("p-1"));
        loginByHandTo(https(schoolHosts().portal, QStringLiteral("/pc/toEmptyRoom")), std::nullopt);
        QVERIFY(waitForMessage(QStringLiteral("学校连接失败，请重试")));
        flow.cancel();
        QVERIFY(closedWith(std::nullopt));
    }

    // A form that comes after the page went to the user still gets the login script.
    void lateFormGetsTheLoginScript()
    {
        establish(kUser);
        savePassword();
        // The page starts without a form, so it goes to the user and no login script runs. Setting
        // m_form later, with no new page shown, proves that the flow keeps looking at the page it
        // already has.
        m_form = false;
        m_loginStarts = true;
        open();
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(waitForPhase(Phase::ManualLogin));
        QCOMPARE(loginScripts(), 0);
        m_form = true;
        QVERIFY(waitForLoginScripts(1));
        QVERIFY(waitForPhase(Phase::AutomaticLogin));
        QCOMPARE(loginConfig().value("auto", false), true);
    }

    void stalledPageGoesToTheUserWithoutTimeout()
    {
        establish(kUser);
        m_form = false;
        // Long enough to reach the manual phase first, and shorter than the 400 ms waited below: a
        // time-out still running would have put up its message by then.
        m_options.responseTimeout = std::chrono::milliseconds(300);
        TquBrowserFlow &flow = open();
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(waitForPhase(Phase::ManualLogin));
        QVERIFY(flow.onLoginForm());
        // Longer than the response time-out, which the page no longer runs.
        QTest::qWait(400);
        QCOMPARE(flow.message(), std::nullopt);
        // The user finishes another factor; the flow carries on by itself.
        QVERIFY(m_engine->show(QUrl(jw(kMenu))));
        QVERIFY(waitForPhase(Phase::Reading));
        reading({{"authenticated", true}, {"student", kUser.toStdString()}});
        QVERIFY(closedWith(done()));
    }

    // What counts as a try of the saved password, and what the next form then shows.
    void savedPasswordTries_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QString>("message");
        QTest::newRow("submitted, form again") << u"submitted"_qs << true << kRejected;
        QTest::newRow("captcha first, typed wrong") << u"verification"_qs << false << QString();
        QTest::newRow("rejected") << u"rejected"_qs << true << kRejected;
    }

    void savedPasswordTries()
    {
        QFETCH(QString, kind);
        QFETCH(bool, blocked);
        QFETCH(QString, message);
        establish(kUser);
        savePassword();
        // With a captcha the script is offered the saved password but does not start, which the
        // phase then shows as manual.
        m_loginStarts = kind != u"verification";
        TquBrowserFlow &flow = open();
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(waitForLoginScripts(1));
        QCOMPARE(loginConfig().value("auto", false), true);
        if (kind == u"submitted") {
            QVERIFY(waitForPhase(Phase::AutomaticLogin));
            login({{"kind", "submitted"}, {"automatic", true}});
        } else if (kind == u"verification") {
            // A captcha is on the form: the script does not fill it, the user types it all.
            QVERIFY(waitForPhase(Phase::ManualLogin));
            login({{"kind", "verification"}});
            QVERIFY(waitForPhase(Phase::Verification));
            QVERIFY(flow.onLoginForm());
            login({{"kind", "submitted"}});
        } else {
            QVERIFY(waitForPhase(Phase::AutomaticLogin));
            login({{"kind", "rejected"}});
            QVERIFY(waitForMessage(kRejected));
        }
        // The school shows its form again.
        if (kind != u"rejected") {
            // The "rejected" row skips this, as the script's message alone already takes the flow
            // back to the user. In the other two rows the second form is configured without the
            // automatic try, though only the submitted password ends up blocked.
            QVERIFY(m_engine->show(QUrl(cas())));
            QVERIFY(waitForLoginScripts(2));
            QCOMPARE(loginConfig().value("auto", true), false);
        }
        QVERIFY(waitForPhase(Phase::ManualLogin));
        // Retried, because the text may be set a moment after the phase changes.
        QTRY_COMPARE(flow.message().value_or(QString()), message);
        await(m_session->loadLogin());
        QCOMPARE(m_session->blocked(), blocked);
    }

    void rememberSwitchConfiguresTheScriptAgain()
    {
        TquBrowserFlow &flow = open();
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(waitForPhase(Phase::ManualLogin));
        QCOMPARE(loginConfig().value("remember", true), false);
        flow.setRememberLogin(true);
        QVERIFY(waitForLoginScripts(2));
        QCOMPARE(loginConfig().value("remember", false), true);
        // Switching "remember" on runs the script again on the same form, but no password is saved
        // yet, so there is still nothing to fill in automatically.
        QCOMPARE(loginConfig().value("auto", true), false);
        QVERIFY(m_session->rememberLogin());
    }

    void loginMessagesAreVetted()
    {
        TquBrowserFlow &flow = open();
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(waitForPhase(Phase::ManualLogin));
        const std::string nonce = loginConfig().value("nonce", std::string());
        // Posts the message untouched, unlike login(). The short pause gives the flow a chance to
        // act on it, without which the check that nothing changed would prove little.
        const auto send = [&](const nlohmann::ordered_json &message) {
            m_engine->post(QStringLiteral("ZhixiuLogin"), json(message));
            QTest::qWait(5);
        };
        // Each of these five is wrong in one way: a foreign nonce, a sequence number of zero, a
        // fraction, a number as text, an array instead of an object. The first four would switch
        // to Phase::Verification if accepted, so a single look at the phase afterwards covers
        // them.
        send({{"nonce", "other"}, {"sequence", 1}, {"kind", "verification"}});
        send({{"nonce", nonce}, {"sequence", 0}, {"kind", "verification"}});
        send({{"nonce", nonce}, {"sequence", 1.5}, {"kind", "verification"}});
        send({{"nonce", nonce}, {"sequence", "2"}, {"kind", "verification"}});
        send(nlohmann::ordered_json::array({nonce}));
        QCOMPARE(flow.phase(), Phase::ManualLogin);
        // Number 3 is accepted as the first valid one: numbers have to rise but may leave gaps.
        // That makes the following 2 too old.
        send({{"nonce", nonce}, {"sequence", 3}, {"kind", "verification"}});
        QVERIFY(waitForPhase(Phase::Verification));
        // Once a newer one was taken, an older sequence number is not.
        send({{"nonce", nonce}, {"sequence", 2}, {"kind", "manual"}});
        QCOMPARE(flow.phase(), Phase::Verification);
    }

    void leavingTheSchoolIsBlocked()
    {
        TquBrowserFlow &flow = open(TquVisitMode::Service, QStringLiteral("messages"));
        QVERIFY(!m_engine->show(QUrl(QStringLiteral("https://evil.tqu.test/steal"))));
        QCOMPARE(flow.message(), std::optional<QString>(u"已阻止离开学校认证与教务站点"_qs));
        // A service visit stays on CAS and its own site.
        QVERIFY(!m_engine->show(QUrl(jw(kMenu))));
        // The CAS host is allowed but plain http is not, so the scheme counts as well as the host.
        QVERIFY(!m_engine->show(QUrl(QStringLiteral("http://") + schoolHosts().cas + u"/")));
    }

    void timeoutThenRetry()
    {
        establish(kUser);
        m_options.responseTimeout = std::chrono::milliseconds(30);
        TquBrowserFlow &flow = open(TquVisitMode::Timetable);
        QCOMPARE(m_engine->loaded.first(), QUrl(jw(kMenu)));
        QVERIFY(m_engine->show(QUrl(jw(kMenu))));
        QVERIFY(waitForMessage(QStringLiteral("学校响应超时，请重试")));
        QVERIFY(scriptsWith(QStringLiteral("__zhixiuRequest?.abort()")).size() >= 1);
        // Noted before retry(), so the wait below ends on the load that the retry causes and not
        // on an earlier one.
        const qsizetype loads = m_engine->loaded.size();
        flow.retry();
        QCOMPARE(flow.message(), std::nullopt);
        QVERIFY(QTest::qWaitFor([&] { return m_engine->loaded.size() == loads + 1; }, kWaitMs));
        // The first attempt went straight to the academic-affairs menu on the strength of the
        // stored login; after a time-out the retry begins at CAS instead.
        QCOMPARE(m_engine->loaded.last().host(), schoolHosts().cas);
    }

    void backgroundTimeoutEndsForALaterTry()
    {
        establish(kUser);
        m_options.responseTimeout = std::chrono::milliseconds(30);
        // Gathered over every change signal, because a request for the user that is withdrawn
        // again would not show at the end.
        bool wanted = false;
        TquBrowserFlow &flow = open(TquVisitMode::Service, QStringLiteral("study_status"), true);
        connect(&flow, &TquBrowserFlow::changed, &flow,
                [&] { wanted = wanted || flow.wantsUser(); });
        // Not the entry: the flow opens it, and the site never answers.
        QVERIFY(m_engine->show(QUrl(jw(kMenu))));
        QVERIFY(closedWith(retry()));
        QVERIFY(!wanted);
    }

    void backgroundVisitAsksOnlyWhenNeeded()
    {
        // No login is stored here, so the CAS form can only be filled by the user. Until that form
        // appears the visit must stay silent.
        TquBrowserFlow &flow = open(TquVisitMode::Service, QStringLiteral("study_status"), true);
        QVERIFY(!flow.wantsUser());
        QVERIFY(m_engine->show(QUrl(cas())));
        QVERIFY(QTest::qWaitFor([&] { return flow.wantsUser(); }, kWaitMs));
        QCOMPARE(flow.phase(), Phase::ManualLogin);
        flow.cancel();
        QVERIFY(closedWith(std::nullopt));
    }

    void readingResultKeepsTheSchoolsOrder()
    {
        establish(kUser);
        TquBrowserFlow &flow = open(TquVisitMode::Timetable);
        QVERIFY(m_engine->show(QUrl(jw(kMenu))));
        const nlohmann::ordered_json calendar {
            {"year", 2025}, {"semester", 2}, {"term_code", "12"}};
        reading({{"openTimetable", true}, {"calendar", calendar}});
        QVERIFY(QTest::qWaitFor([&] { return m_engine->loaded.last() == QUrl(jw(kTimetable)); },
                                kWaitMs));
        // Kept because the next run overwrites m_readNonce; it is needed below to send an answer
        // from the outdated run.
        const QString first = m_readNonce;
        QVERIFY(m_engine->show(QUrl(jw(kTimetable))));
        QVERIFY(!nextRun().isEmpty());
        // The calendar goes to the next run as it came.
        QCOMPARE(json(argumentAfter(scriptsWith(QStringLiteral("zhixiuReadTimetable")).last(),
                                    QStringLiteral("(nonce, true, "))),
                 json(calendar));
        const nlohmann::ordered_json data = nlohmann::ordered_json::parse(
            R"({"year":2025,"semester":2,"kbList":[{"kcmc":"高等数学","xm":"王","cdmc":"教1","jc":"1-2节"}],"sjkList":[]})");
        // The first run's answer comes too late: dropped.
        m_engine->post(QStringLiteral("ZhixiuTimetable"),
                       json({{"nonce", first.toStdString()}, {"data", {{"year", 1}}}}));
        // The second run was already taken by nextRun() above, so this message and the one after
        // it reuse its nonce.
        reading({{"stage", "reading"}}, true);
        QVERIFY(waitForPhase(Phase::Reading));
        reading({{"data", data}, {"student", kUser.toStdString()}}, true);
        TquVisitResult expected;
        expected.data = data;
        QVERIFY(closedWith(expected));
        // closedWith() has compared the contents; comparing the texts also pins the order of the
        // keys the school sent.
        QCOMPARE(json(flow.result()->data), json(data));
    }

    void readingFailures_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        QTest::newRow("term") << u"{\"error\":\"term\"}"_qs
                              << u"暂时无法识别学校当前学期，请稍后重试"_qs;
        QTest::newRow("other error")
            << u"{\"error\":\"format\"}"_qs << u"学校暂未返回完整数据，请重试"_qs;
        QTest::newRow("no data") << u"{\"result\":1}"_qs << u"学校连接失败，请重试"_qs;
        // An answer without an error still needs a "data" object. A list in its place is treated
        // like no data at all, with the same message as the row above.
        QTest::newRow("data not an object") << u"{\"data\":[1]}"_qs << u"学校连接失败，请重试"_qs;
    }

    void readingFailures()
    {
        QFETCH(QString, message);
        QFETCH(QString, text);
        establish(kUser);
        open(TquVisitMode::Grades);
        QVERIFY(m_engine->show(QUrl(jw(kMenu))));
        reading(nlohmann::ordered_json::parse(message.toStdString()));
        // Grades are read straight from the menu page, with false and null where a timetable run
        // is given true and the calendar. The count of one shows the flow had not started a second
        // run by then.
        QVERIFY(scriptsWith(QStringLiteral("zhixiuReadGrades(nonce, false, null)")).size() == 1);
        QVERIFY(waitForMessage(text));
    }

    // The academic session is renewed once; a second missing session ends the sync.
    void academicSessionNeverComes()
    {
        establish(kUser);
        open(TquVisitMode::Timetable);
        // The first login page sends the flow to CAS for a new session; the second ends in the
        // message instead of another round.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(m_engine->show(QUrl(jw(QStringLiteral("/xtgl/login_slogin.html")))));
            if (round == 0)
                QVERIFY(QTest::qWaitFor(
                    [&] { return m_engine->loaded.last().host() == schoolHosts().cas; }, kWaitMs));
        }
        QVERIFY(waitForMessage(QStringLiteral("学校暂时未能建立教务会话，请稍后重试")));
    }

    // A renewal of the academic session between the menu and the timetable page sends the flow
    // through the menu again: the timetable page may open once more.
    void renewalBetweenMenuAndTimetable()
    {
        establish(kUser);
        open(TquVisitMode::Timetable);
        // Round 0 goes from the menu to the timetable, meets the login page and is sent to CAS;
        // round 1 must get from the menu to the timetable again. The CAS load in between is what
        // keeps the second wait from passing on the first round's entry.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(m_engine->show(QUrl(jw(kMenu))));
            reading({{"openTimetable", true}});
            QVERIFY(QTest::qWaitFor([&] { return m_engine->loaded.last() == QUrl(jw(kTimetable)); },
                                    kWaitMs));
            if (round == 0) {
                QVERIFY(m_engine->show(QUrl(jw(QStringLiteral("/xtgl/login_slogin.html")))));
                QVERIFY(QTest::qWaitFor(
                    [&] { return m_engine->loaded.last().host() == schoolHosts().cas; }, kWaitMs));
            }
        }
        QVERIFY(m_engine->show(QUrl(jw(kTimetable))));
        reading({{"data",
                  {{"year", 2025}, {"semester", 1}, {"kbList", nlohmann::ordered_json::array()}}},
                 {"student", kUser.toStdString()}});
        QVERIFY(waitForPhase(Phase::Closed));
        QVERIFY(m_flow->result());
        QCOMPARE(m_flow->message(), std::nullopt);
    }

    void serviceHandOver_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<QString>("cookies");
        const QString portal = https(schoolHosts().portal, QStringLiteral("/pc/toEmptyRoom"));
        const QString msg = https(schoolHosts().messagePlatform, QString());
        QTest::newRow("study status, entry opened once")
            << u"study_status"_qs << QStringList {jw(kMenu)} << u"JSESSIONID=new"_qs;
        QTest::newRow("empty classroom")
            << u"empty_classroom"_qs << QStringList {portal} << u"JSESSIONID=new"_qs;
        // The token in the page's address becomes the csid cookie, and source=app is added:
        // ?JESSIONID=tok-1 with the cookie JSESSIONID=new gives "JSESSIONID=new; csid=tok-1;
        // source=app". The parameter is spelt with one S fewer than the cookie.
        QTest::newRow("messages, token in the query")
            << u"messages"_qs << QStringList {msg + u"/pc/?JESSIONID=tok-1"}
            << u"JSESSIONID=new; csid=tok-1; source=app"_qs;
        QTest::newRow("messages, token in the fragment")
            << u"messages"_qs << QStringList {msg + u"/pc/#/home?JESSIONID=tok-2"}
            << u"JSESSIONID=new; csid=tok-2; source=app"_qs;
    }

    void serviceHandOver()
    {
        QFETCH(QString, service);
        QFETCH(QStringList, pages);
        QFETCH(QString, cookies);
        establish(kUser);
        open(TquVisitMode::Service, service);
        const QString origin = campusService(service)->origin;
        // Set before any page is shown, since the hand-over collects the cookies as soon as the
        // expected page is there.
        siteSetsCookie(origin, QStringLiteral("JSESSIONID"), QStringLiteral("new"));
        for (const QString &page : std::as_const(pages))
            QVERIFY(m_engine->show(QUrl(page)));
        // This service starts at the menu, from where the flow opens the entry page by itself. The
        // hand-over follows once that page is shown too.
        if (service == u"study_status") {
            const QUrl entry(jw(campusService(service)->entryPath));
            QVERIFY(QTest::qWaitFor([&] { return m_engine->loaded.last() == entry; }, kWaitMs));
            QVERIFY(m_engine->show(entry));
        }
        TquVisitResult expected;
        expected.cookies = cookies;
        QVERIFY(closedWith(expected));
    }

    void messagesWithoutSessionFail()
    {
        establish(kUser);
        open(TquVisitMode::Service, QStringLiteral("messages"));
        // A cookie is there, but it is not a session, and the address carries no token either. The
        // visit has to fail rather than hand over cookies that do not log anyone in.
        siteSetsCookie(messagePlatformOrigin(), QStringLiteral("source"), QStringLiteral("pc"));
        QVERIFY(m_engine->show(QUrl(https(schoolHosts().messagePlatform, QStringLiteral("/pc/")))));
        QVERIFY(waitForMessage(QStringLiteral("学校连接失败，请重试")));
    }

    void unexpectedEntryIsFollowedOnce_data()
    {
        QTest::addColumn<bool>("background");
        QTest::newRow("opened by the user") << false;
        QTest::newRow("background visit") << true;
    }

    void unexpectedEntryIsFollowedOnce()
    {
        QFETCH(bool, background);
        establish(kUser);
        bool wanted = false;
        TquBrowserFlow &flow
            = open(TquVisitMode::Service, QStringLiteral("empty_classroom"), background);
        connect(&flow, &TquBrowserFlow::changed, &flow,
                [&] { wanted = wanted || flow.wantsUser(); });
        const QUrl home(https(schoolHosts().portal, QStringLiteral("/pc/home")));
        QVERIFY(m_engine->show(home));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return m_engine->loaded.last() != home
                    && m_engine->loaded.last().path() == u"/pc/toEmptyRoom";
            },
            kWaitMs));
        // The portal sends the entry home again.
        QVERIFY(m_engine->show(home));
        if (background) {
            QVERIFY(closedWith(retry()));
            QVERIFY(!wanted);
        } else {
            QVERIFY(waitForMessage(QStringLiteral("学校页面没有按预期打开，请稍后重试")));
        }
        int entries = 0;
        // Counted in the shared log because in the background row the engine is gone by now. The
        // total of one shows that the second arrival at the home page did not open the entry
        // again.
        for (const QUrl &url : std::as_const(*m_loads))
            entries += url.path() == u"/pc/toEmptyRoom";
        QCOMPARE(entries, 1);
    }

    // A background visit gives the browser up as soon as a screen wants it.
    void backgroundVisitMakesWay()
    {
        establish(kUser);
        open(TquVisitMode::Service, QStringLiteral("study_status"), true);
        auto leave = std::make_shared<SharedOutcome<>>();
        // Shared with the detached task, which may still write to it after this function has
        // returned early on a failed check.
        auto acquired = std::make_shared<std::optional<bool>>();
        // Everything the coroutine needs is passed as an argument, since arguments are copied into
        // its frame. Captures would live in the lambda object, which is gone by the time the
        // coroutine resumes.
        runDetached([](void *owner, std::shared_ptr<SharedOutcome<>> leave,
                       std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<void> {
            QCoro::Task<bool> acquiring
                = TquSession::acquireBrowser(owner, leave, [] { return true; });
            *into = co_await acquiring;
        }(this, leave, acquired));
        QVERIFY(closedWith(std::nullopt));
        QVERIFY(QTest::qWaitFor([&] { return acquired->has_value(); }, kWaitMs));
        QVERIFY(acquired->value());
        // There is one browser for the whole process, so keeping it would leave the visits of
        // later tests waiting.
        TquSession::releaseBrowser(this);
    }

    void cancelWhileWaitingForTheBrowser()
    {
        // Another visit holds the one browser.
        auto holder = std::make_shared<SharedOutcome<>>();
        QVERIFY(await(TquSession::acquireBrowser(this, holder, [] { return true; })));
        // Built by hand because open() waits for a first page, and none is loaded while another
        // visit holds the browser.
        m_flow = std::make_unique<TquBrowserFlow>(m_session, m_platform->random, TquVisitRequest {},
                                                  m_options);
        m_flow->start();
        QTest::qWait(5);
        QCOMPARE(m_flow->phase(), Phase::Waiting);
        m_flow->cancel();
        QVERIFY(closedWith(std::nullopt));
        // This is still the empty list from init(): the flow gave up while waiting, and no page
        // was asked for.
        QCOMPARE(m_loads->size(), 0);
        TquSession::releaseBrowser(this);
    }
};

// Runs with a QCoreApplication only, so no display is needed. The moc file is included because a
// class with Q_OBJECT that is defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(TquBrowserFlowTest)
#include "tqu_browser_flow_test.moc"
