// The campus web-view library as the app loads it, against simulated campus sites over real
// TLS: navigation decisions, load events, the isolated page bridge, scripts, dialogs, windows
// and the cookie mirror, with the real QtWebEngine.

#include "await.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_web_engine_library.h"
#include "proxy_process.h"
#include "scripted_server.h"
#include "service/network_proxy.h"
#include "tls_site.h"

#include <QtTest>

#include <QApplication>
#include <QDirIterator>
#include <QJsonDocument>
#include <QLibraryInfo>
#include <QTemporaryDir>

#include <memory>

#include <signal.h>

using zhixiu::campus::TquBrowserError;
using zhixiu::campus::TquWebEngine;
using zhixiu::campus::TquWebEngineEvents;

namespace {

// An upper limit, not a delay: the waits return as soon as their condition holds, so a passing run
// rarely spends the 40 seconds. It also bounds how long a missing event holds up a failing test.
constexpr int kWaitMs = 40'000;
// The sign-in ticket: a value that must never reach a file.
const QByteArray kTicket = "TGT-memory-only-5d3a91c7";

// The path is appended as it is, so it must begin with a slash. No port appears in the result: the
// addresses look like the real ones, and initTestCase() maps their port 443 to the local server.
QUrl cas(const QString &path)
{
    return QUrl(QStringLiteral("https://cas.tqu.test") + path);
}

// The screen's navigation rules as far as these tests need them.
bool allowed(const QUrl &url)
{
    return url.scheme() == u"https" && url.port(443) == 443 && url.userInfo().isEmpty()
        && (url.host() == u"cas.tqu.test" || url.host() == u"jw.tqu.test");
}

// Gives a quoted JavaScript string literal to paste into a script. QJsonDocument writes only
// arrays and objects, so the text goes into a list of one and the brackets are cut off again: a"b
// becomes ["a\"b"] and then "a\"b".
QString json(const QString &text)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList {text})
                                 .toJson(QJsonDocument::Compact)
                                 .chopped(1)
                                 .mid(1));
}

// What an engine told its controller, one line per event.
class Recorder
{
public:
    // Only ever appended to, and shared by many tests. A test notes the size before it acts and
    // later looks from that index on, so what earlier tests caused does not count.
    QStringList lines;
    // Set just before the engine is destroyed. From then on each line gets a prefix, so a late
    // event can be told from the ones that came in time.
    bool gone = false;

    // The callbacks capture this recorder, so it must stay where it is and outlive the engine that
    // is given them.
    TquWebEngineEvents events()
    {
        TquWebEngineEvents events;
        events.created = [this] {
            add(QStringLiteral("created"));
        };
        // The one callback that answers the engine. The line is written before the answer is
        // given, so a refused navigation leaves a "decide" line too, with no "started" after it.
        events.decide = [this](const QUrl &url, bool mainFrame) {
            // Both values go to one arg() call, which fills the places in a single pass. With two
            // chained calls, a percent sequence such as "%20" in the address could be taken for a
            // place marker by the second.
            add(QStringLiteral("decide %1 %2").arg(url.toString(), mainFrame ? u"main" : u"sub"));
            return allowed(url);
        };
        events.started = [this](const QUrl &url) {
            add(u"started " + url.toString());
        };
        events.finished = [this](const QUrl &url) {
            add(u"finished " + url.toString());
        };
        events.failed = [this](bool mainFrame) {
            add(mainFrame ? QStringLiteral("failed main") : QStringLiteral("failed sub"));
        };
        events.message = [this](const QString &channel, const QString &message) {
            add(QStringLiteral("message %1 %2").arg(channel, message));
        };
        events.cookiesChanged = [this] {
            add(QStringLiteral("cookies"));
        };
        return events;
    }

    // Runs the event loop while it waits, which is what lets the engine's callbacks arrive. The
    // whole line must match, and only from index `from` on; after kWaitMs without it the result is
    // false.
    bool waitFor(const QString &line, qsizetype from) const
    {
        return QTest::qWaitFor([&] { return lines.mid(from).contains(line); }, kWaitMs);
    }
    // The navigation and load events since `from`, without cookies and messages.
    QStringList loads(qsizetype from) const
    {
        // Tests compare this list exactly. Cookie and message lines come at moments unrelated to
        // the load steps, so leaving them in would make the order differ from run to run.
        QStringList picked;
        for (const QString &line : lines.mid(from)) {
            if (!line.startsWith(u"cookies") && !line.startsWith(u"message"))
                picked << line;
        }
        return picked;
    }

private:
    void add(const QString &line)
    {
        // Nothing may come once the engine is being destroyed.
        lines << (gone ? u"after teardown: " + line : line);
    }
};

// The count is kept apart from the value because an invalid QVariant is a proper answer, for
// example for a script that gives undefined. The value alone could not tell that from no answer
// yet.
struct ScriptResult
{
    int calls = 0;
    QVariant value;
};

std::shared_ptr<ScriptResult> runScript(TquWebEngine &engine, const QString &script)
{
    // The callback holds its own share of the result. If the waiting test gives up and returns
    // first, a late answer still writes to live memory.
    auto result = std::make_shared<ScriptResult>();
    engine.runJavaScript(script, [result](const QVariant &value) {
        ++result->calls;
        result->value = value;
    });
    return result;
}

// On a timeout the text returned matches no expected value, and its toInt() is 0. Many callers end
// their script with "; 1" and expect 1: a script that throws before its end gives an invalid
// value, hence 0, and the test fails.
QVariant run(TquWebEngine &engine, const QString &script)
{
    const auto result = runScript(engine, script);
    if (!QTest::qWaitFor([&] { return result->calls > 0; }, kWaitMs))
        return QStringLiteral("<no result>");
    return result->value;
}

// The renderer processes of this test: Chromium forks them from its zygotes, which are our
// children, so they are our grandchildren (their command line says "zygote" too).
QList<qint64> ourRenderers()
{
    const auto parentOf = [](qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this read. It then counts as having parent 0,
        // and as there is no /proc/0 the grandparent lookup gives 0 as well, which never equals
        // our own process id.
        if (!stat.open(QIODevice::ReadOnly))
            return qint64(0);
        // For "42 (a b) S 7 42 ..." the cut after the last bracket leaves "S 7 42 ...", and field
        // 1 of that is the parent, 7. Splitting the whole text at spaces would go wrong on the
        // space inside the name.
        const QByteArray text = stat.readAll();
        // After "pid (name) state ": the name may hold spaces, so count from its end.
        return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
    };
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // The caller kills every process in this list, so the parent test matters: without it, the
        // web engine of some other program on the machine would match by its command line alone.
        if (number && command.open(QIODevice::ReadOnly)
            && command.readAll().contains("QtWebEngineProcess")
            && parentOf(parentOf(pid)) == QCoreApplication::applicationPid())
            found << pid;
    }
    return found;
}

// The domain is compared exactly, leading dot included, so ".tqu.test" and "cas.tqu.test" are
// different cookies here. When nothing matches, the default cookie has an empty value, which makes
// the caller's comparison fail.
QNetworkCookie findCookie(const QList<QNetworkCookie> &cookies, const QByteArray &name,
                          const QString &domain)
{
    for (const QNetworkCookie &cookie : cookies) {
        if (cookie.name() == name && cookie.domain() == domain)
            return cookie;
    }
    return QNetworkCookie();
}

} // namespace

// The slots run in the order they are declared and share one engine, its recorder and its cookies.
// Several start on the page the one before left open, or use a channel it added, so moving a slot
// or running one by name alone changes what it tests.
class CampusWebEngineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void loaderLooksBesideItsModule();
    // Has to run before loaderMakesAnEngine(): once the library is loaded the path is no longer
    // looked at, and these rows would get a working factory instead of an error.
    void loaderRefusesWhatIsNotTheLibrary_data();
    void loaderRefusesWhatIsNotTheLibrary();
    void loaderMakesAnEngine();
    void remoteDebuggingRefused_data();
    void remoteDebuggingRefused();
    void createdOnceTheViewIsMade();
    void acceptedLoadStartsAndFinishes();
    void failuresOfThePageAreReported();
    void refusedNavigationGoesNowhere_data();
    void refusedNavigationGoesNowhere();
    void redirectsAreAsked_data();
    void redirectsAreAsked();
    void supersededLoadIsNoFailure();
    void pageNavigationsStart_data();
    void pageNavigationsStart();
    void channelCarriesMessagesFromTheIsolatedWorld();
    void pageWorldCannotSeeOrPost();
    void removedChannelIsGone();
    void scriptResults_data();
    void scriptResults();
    void scriptCallbackComesAfterTeardown();
    void dialogsDoNotBlock();
    void noNewWindow();
    void cookieMirrorFollowsTheStore();
    // Destroys the shared engine, so every test that uses m_engine must be declared above it. The
    // two tests below make engines of their own through the controller.
    void cookiesStayInMemory();
    void controllerDrivesTheRealEngine();
    void browserFollowsTheProxySetting();

private:
    // Loads `url` and waits until it finished.
    bool loadAndWait(const QUrl &url);

    QTemporaryDir m_certificates;
    // The folder handed to the shared engine at its start; cookiesStayInMemory() searches it for
    // the ticket at the end.
    QTemporaryDir m_folder;
    std::unique_ptr<TlsSite> m_site;
    // A second server that no allowed address leads to. A change in its connection count means
    // that a refused navigation got as far as the network.
    std::unique_ptr<TlsSite> m_elsewhere;
    Recorder m_recorder;
    // Declared last so that it is destroyed first: its callbacks write to m_recorder, which
    // therefore has to be still alive.
    std::unique_ptr<TquWebEngine> m_engine;
};

void CampusWebEngineTest::initTestCase()
{
    QVERIFY(m_certificates.isValid() && m_folder.isValid());
    QVERIFY(TlsSite::makeCertificates(m_certificates.path()));
    QVERIFY2(TlsSite::trustInTestHome(m_certificates.filePath(QStringLiteral("ca.pem"))),
             "run through ctest, which gives the test a HOME of its own");

    m_site = std::make_unique<TlsSite>(m_certificates.path());
    // The three cookies differ on purpose: a host-only one limited to a path and hidden from
    // scripts, a plain host-only one, and one for the whole domain. cookieMirrorFollowsTheStore()
    // tells them apart. The script keeps the name of the error it got, which
    // pageWorldCannotSeeOrPost() reads back.
    m_site->route(
        "/authserver/login",
        TlsSite::page("<title>统一身份认证</title>"
                      // The page's own script tries the channel: it must not reach it.
                      "<script>try { ZhixiuLogin.postMessage('forged'); } catch (e) {"
                      " window.postError = e.name; }</script>",
                      "<form id=\"casLoginForm\"><input id=\"username\"></form>",
                      {"Set-Cookie: CASTGC=" + kTicket + "; Path=/authserver/; Secure; HttpOnly",
                       "Set-Cookie: lang=zh_CN; Path=/",
                       "Set-Cookie: campus=tqu; Domain=tqu.test; Path=/; Secure"}));
    m_site->route("/authserver/after", TlsSite::page("<title>after</title>", "after"));
    m_site->route("/authserver/popup", TlsSite::page("<title>popup</title>", "popup"));
    m_site->route("/authserver/hop",
                  {"302 Found", {"Location: https://cas.tqu.test/authserver/after"}});
    m_site->route("/authserver/away",
                  {"302 Found", {"Location: https://portal.tqu.test/authserver/login"}});
    m_site->route("/authserver/slow", {.hold = true});
    // Nine dialogs come first, then the title takes the answers of two more. With each dialog
    // dismissed at once, confirm() gives false and prompt() gives null, so the title reads
    // "false:null".
    m_site->route("/authserver/dialogs",
                  TlsSite::page("<title>dialogs</title>",
                                "<script>for (let i = 0; i < 3; ++i) { alert('a'); confirm('b');"
                                " prompt('c', 'd'); } document.title = confirm('e') + ':' +"
                                " prompt('f', 'g');</script>"));
    // The link fills the width and 600 pixels of height, so noNewWindow() can click at a fixed
    // point without asking where the link is. The result of window.open() is stored as text in the
    // body's data, where a later script can read it.
    m_site->route(
        "/authserver/windows",
        TlsSite::page("<title>windows</title>",
                      "<a id=\"link\" href=\"/authserver/popup\" target=\"_blank\""
                      " onclick=\"document.title = 'clicked'\" style=\"display:block;"
                      "width:100%;height:600px\">open</a><script>document.body.dataset.opened ="
                      " String(window.open('/authserver/popup'));</script>"));
    // Catches what would go to plain http or another port.
    m_elsewhere = std::make_unique<TlsSite>(m_certificates.path());
    // The ports are known only once the servers listen, and the host mapping below needs them, so
    // this order is fixed.
    QVERIFY(m_site->listen() && m_elsewhere->listen());
    // portal.tqu.test is off the allowed list yet leads to the main server, so a refused
    // navigation that went out anyway would show up among its requests. jw.tqu.test is the
    // opposite case: allowed but not mapped, which failuresOfThePageAreReported() uses.
    TlsSite::mapHostsForChromium({{"cas.tqu.test:443", m_site->port()},
                                  {"portal.tqu.test:443", m_site->port()},
                                  {"cas.tqu.test:80", m_elsewhere->port()},
                                  {"cas.tqu.test:8443", m_elsewhere->port()}});
}

bool CampusWebEngineTest::loadAndWait(const QUrl &url)
{
    // Taken before load(), so an event that comes while load() is still running is counted too.
    // The wait is for this exact address: a load that is redirected finishes under another one and
    // would end here as false.
    const qsizetype from = m_recorder.lines.size();
    m_engine->load(url);
    return m_recorder.waitFor(u"finished " + url.toString(), from);
}

void CampusWebEngineTest::loaderLooksBesideItsModule()
{
    // Here the campus room is linked into the test program itself, which is that module.
    zhixiu::campus::setTquWebEngineLibrary({});
    QCOMPARE(zhixiu::campus::tquWebEngineLibrary(),
             QDir(QCoreApplication::applicationDirPath())
                 .filePath(QStringLiteral("zhixiu-campus-web.so")));
}

void CampusWebEngineTest::loaderRefusesWhatIsNotTheLibrary_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << m_folder.filePath(QStringLiteral("zhixiu-campus-web.so"));
    QTest::newRow("not a library") << m_certificates.filePath(QStringLiteral("ca.pem"));
    // A real shared library, so opening it can succeed; what it lacks is the factory function. The
    // two rows above fail earlier, at a file that is absent and at one that holds text.
    QTest::newRow("without the factory")
        << QLibraryInfo::path(QLibraryInfo::LibrariesPath) + QStringLiteral("/libQt6Network.so.6");
}

void CampusWebEngineTest::loaderRefusesWhatIsNotTheLibrary()
{
    QFETCH(QString, path);
    zhixiu::campus::setTquWebEngineLibrary(path);
    try {
        zhixiu::campus::tquWebEngineFactory();
        QFAIL("loaded");
    } catch (const TquBrowserError &error) {
        // The three causes share one message for the user. Only TquBrowserError is caught, so an
        // exception of another type would fail the test.
        QCOMPARE(error.message(), QStringLiteral("无法加载内置浏览器组件，请重新安装芷岫"));
    }
}

void CampusWebEngineTest::loaderMakesAnEngine()
{
    zhixiu::campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
    ZhixiuTquWebEngineFactory *const factory = zhixiu::campus::tquWebEngineFactory();
    QVERIFY(factory);
    // Loaded once: the path no longer matters.
    zhixiu::campus::setTquWebEngineLibrary(QStringLiteral("/nowhere"));
    // The path set just before does not exist, so a second attempt to load would throw. Getting
    // the same pointer back shows that the first result is kept.
    QVERIFY(zhixiu::campus::tquWebEngineFactory() == factory);
    m_engine.reset(factory());
    QVERIFY(m_engine);
    // The view is deliberately not asked for yet: createdOnceTheViewIsMade() first checks that
    // starting alone does not report "created".
    m_engine->start(m_folder.path(), m_recorder.events());
}

void CampusWebEngineTest::remoteDebuggingRefused_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    // Added after what the variable already holds, so that this switch is the only difference from
    // the settings of the other tests.
    QTest::newRow("flags") << QByteArray("QTWEBENGINE_CHROMIUM_FLAGS")
                           << qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")
            + " --remote-debugging-port=9222";
    QTest::newRow("debugging variable")
        << QByteArray("QTWEBENGINE_REMOTE_DEBUGGING") << QByteArray("9222");
}

// The app refuses before it loads the library; the library refuses for any other caller.
void CampusWebEngineTest::remoteDebuggingRefused()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    ZhixiuTquWebEngineFactory *const factory = zhixiu::campus::tquWebEngineFactory();
    const QByteArray before = qgetenv(variable.constData());
    // qgetenv() gives an empty value both for an unset variable and for an empty one. Knowing
    // which it was lets the end of the test put back exactly the state before.
    const bool wasSet = qEnvironmentVariableIsSet(variable.constData());
    qputenv(variable.constData(), value);
    // The outcomes are only noted here and compared after the variable is restored. A failing
    // QCOMPARE returns from the function at once, and inside the try block that would leave remote
    // debugging set for all later tests.
    QString refused;
    try {
        zhixiu::campus::TquBrowserController::create();
    } catch (const TquBrowserError &error) {
        refused = error.message();
    }
    bool started = true;
    try {
        QTemporaryDir folder;
        Recorder recorder;
        // The engine is a temporary and is destroyed at the end of this statement, or while the
        // exception unwinds. Either way this comes before the folder and the recorder it was given
        // go away.
        std::unique_ptr<TquWebEngine>(factory())->start(folder.path(), recorder.events());
    } catch (const std::runtime_error &) {
        started = false;
    }
    if (wasSet)
        qputenv(variable.constData(), before);
    else
        qunsetenv(variable.constData());
    QCOMPARE(refused, QStringLiteral("无法启动内置浏览器，请重新安装芷岫"));
    QVERIFY(!started);
}

void CampusWebEngineTest::createdOnceTheViewIsMade()
{
    QVERIFY(m_engine);
    QVERIFY(!m_recorder.lines.contains(QStringLiteral("created")));
    QWidget *const view = m_engine->view();
    QVERIFY(view);
    QCOMPARE(m_engine->view(), view);
    view->resize(1024, 768);
    view->show();
    QVERIFY(m_recorder.waitFor(QStringLiteral("created"), 0));
    // A whole load runs before the count below, which gives a second "created" time to arrive.
    // Without it, the count would be taken right after the first.
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/after"))));
    QCOMPARE(m_recorder.lines.count(QStringLiteral("created")), 1);
}

void CampusWebEngineTest::acceptedLoadStartsAndFinishes()
{
    const qsizetype from = m_recorder.lines.size();
    const QUrl login = cas(QStringLiteral("/authserver/login"));
    QVERIFY(loadAndWait(login));
    QCOMPARE(m_recorder.loads(from),
             QStringList({u"decide " + login.toString() + u" main", u"started " + login.toString(),
                          u"finished " + login.toString()}));
    QCOMPARE(m_engine->url(), login);

    // Moves within the document load nothing: they are neither asked nor started.
    const qsizetype later = m_recorder.lines.size();
    QCOMPARE(run(*m_engine,
                 QStringLiteral("location.hash = 'part';"
                                " history.pushState({}, '', '/authserver/pushed'); 1"))
                 .toInt(),
             1);
    // This load serves as a fence. Had the hash change or pushState() been reported as
    // navigations, their lines would stand before these three and the exact comparison would fail.
    // Other tests use the same page in the same way.
    const QUrl after = cas(QStringLiteral("/authserver/after"));
    QVERIFY(loadAndWait(after));
    QCOMPARE(m_recorder.loads(later),
             QStringList({u"decide " + after.toString() + u" main", u"started " + after.toString(),
                          u"finished " + after.toString()}));
}

void CampusWebEngineTest::failuresOfThePageAreReported()
{
    // A name that resolves nowhere.
    const QUrl nowhere(QStringLiteral("https://jw.tqu.test/jwglxt/"));
    qsizetype from = m_recorder.lines.size();
    // The address passes allowed(), so the failure comes from the name lookup and not from a
    // refusal: there is a "started" line, which a refused load never has.
    m_engine->load(nowhere);
    QVERIFY(m_recorder.waitFor(QStringLiteral("failed main"), from));
    QCOMPARE(m_recorder.loads(from),
             QStringList({u"decide " + nowhere.toString() + u" main",
                          u"started " + nowhere.toString(), u"failed main"_qs}));
    // A renderer that dies is a failure of the page too; the next load gets a new one.
    const QList<qint64> renderers = ourRenderers();
    QVERIFY(!renderers.isEmpty());
    // Taken anew, because the "failed main" line of the first part would otherwise satisfy the
    // wait below at once.
    from = m_recorder.lines.size();
    // The list does not say which process shows the page, so all of them are killed. An empty list
    // was ruled out above, as then nothing would die and the wait would only time out.
    for (const qint64 pid : renderers)
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QVERIFY(m_recorder.waitFor(QStringLiteral("failed main"), from));
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/after"))));
}

void CampusWebEngineTest::refusedNavigationGoesNowhere_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("byPage");
    const QUrl offList(QStringLiteral("https://portal.tqu.test/authserver/login"));
    const QUrl plain(QStringLiteral("http://cas.tqu.test/authserver/login"));
    QTest::newRow("other host") << offList << false;
    QTest::newRow("other host, by the page") << offList << true;
    QTest::newRow("plain http") << plain << false;
    QTest::newRow("plain http, by the page") << plain << true;
    QTest::newRow("other port") << QUrl(
        QStringLiteral("https://cas.tqu.test:8443/authserver/login"))
                                << false;
    // Scheme, host and port are all acceptable in this row, so only the user info test can refuse
    // it. In the rows above it is the host, the scheme or the port.
    QTest::newRow("user info") << QUrl(
        QStringLiteral("https://me:pw@cas.tqu.test/authserver/login"))
                               << false;
}

void CampusWebEngineTest::refusedNavigationGoesNowhere()
{
    QFETCH(QUrl, url);
    QFETCH(bool, byPage);
    const qsizetype requests = m_site->requests().size();
    const int elsewhere = m_elsewhere->connections();
    const qsizetype from = m_recorder.lines.size();
    // The two ways in: a script of the page moves it, or the app calls load(). json() quotes the
    // address for the script, and the final 1 shows that the assignment itself ran.
    if (byPage)
        QCOMPARE(run(*m_engine, QStringLiteral("location.href = %1; 1").arg(json(url.toString())))
                     .toInt(),
                 1);
    else
        m_engine->load(url);
    // The next load must not start before the engine has asked about this one; it could otherwise
    // replace the navigation before any decision, and the test would show nothing.
    QVERIFY(m_recorder.waitFor(u"decide " + url.toString() + u" main", from));
    // An allowed load after it: whatever the refused one caused has been reported by then.
    const QUrl after = cas(QStringLiteral("/authserver/after"));
    QVERIFY(loadAndWait(after));
    // The refused address has its "decide" line and nothing else, neither a start nor a failure.
    QCOMPARE(m_recorder.loads(from),
             QStringList({u"decide " + url.toString() + u" main",
                          u"decide " + after.toString() + u" main", u"started " + after.toString(),
                          u"finished " + after.toString()}));
    QCOMPARE(m_site->requests().mid(requests),
             QStringList {QStringLiteral("GET /authserver/after cas.tqu.test")});
    QCOMPARE(m_elsewhere->connections(), elsewhere);
}

void CampusWebEngineTest::redirectsAreAsked_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<bool>("refused");
    const QString hop = cas(QStringLiteral("/authserver/hop")).toString();
    const QString after = cas(QStringLiteral("/authserver/after")).toString();
    const QString away = cas(QStringLiteral("/authserver/away")).toString();
    // One load with two decisions: the start is reported once, for the first address, and the
    // finish for the last. No second "started" line comes for the target of the redirect.
    QTest::newRow("within CAS") << QStringLiteral("/authserver/hop")
                                << QStringList {u"decide " + hop + u" main", u"started " + hop,
                                                u"decide " + after + u" main", u"finished " + after}
                                << QStringList {QStringLiteral("GET /authserver/hop cas.tqu.test"),
                                                QStringLiteral(
                                                    "GET /authserver/after cas.tqu.test")}
                                << false;
    // The refusal leaves the first load with neither a finish nor a failure. The request list has
    // no entry for portal.tqu.test, although that name leads to this same server.
    QTest::newRow("off the list")
        << QStringLiteral("/authserver/away")
        << QStringList {u"decide " + away + u" main",
                        u"started " + away,
                        QStringLiteral("decide https://portal.tqu.test/authserver/login main"),
                        u"decide " + after + u" main",
                        u"started " + after,
                        u"finished " + after}
        << QStringList {QStringLiteral("GET /authserver/away cas.tqu.test"),
                        QStringLiteral("GET /authserver/after cas.tqu.test")}
        << true;
}

void CampusWebEngineTest::redirectsAreAsked()
{
    QFETCH(QString, path);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, requests);
    QFETCH(bool, refused);
    const qsizetype served = m_site->requests().size();
    const qsizetype from = m_recorder.lines.size();
    m_engine->load(cas(path));
    // In both rows entry 2 is the decision about the redirect's target. Waiting for it makes sure
    // that the redirect was asked about before another load can replace it.
    QVERIFY(m_recorder.waitFor(expected.value(2), from));
    // The refused redirect ends nothing; a load after it shows that nothing else came.
    if (refused)
        m_engine->load(cas(QStringLiteral("/authserver/after")));
    QVERIFY(m_recorder.waitFor(expected.last(), from));
    QCOMPARE(m_recorder.loads(from), expected);
    QCOMPARE(m_site->requests().mid(served), requests);
}

void CampusWebEngineTest::supersededLoadIsNoFailure()
{
    const qsizetype from = m_recorder.lines.size();
    m_engine->load(cas(QStringLiteral("/authserver/slow")));
    // Waits until the server has the request, so that the first load is really under way when the
    // second replaces it.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return m_site->requests().contains(QStringLiteral("GET /authserver/slow cas.tqu.test"));
        },
        kWaitMs));
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/after"))));
    const QStringList loads = m_recorder.loads(from);
    QVERIFY2(loads.contains(u"started " + cas(QStringLiteral("/authserver/slow")).toString()),
             qPrintable(loads.join(u'\n')));
    // The search covers the main frame and subframes alike. The list is not compared exactly here;
    // what counts is that the first load started and that no failure was reported.
    QVERIFY2(!loads.join(u'\n').contains(u"failed"), qPrintable(loads.join(u'\n')));
}

void CampusWebEngineTest::pageNavigationsStart_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("target");
    // Each row starts on the page the one before ended on; an empty target: that page.
    QTest::newRow("reload") << QStringLiteral("location.reload()") << QString();
    QTest::newRow("replace") << QStringLiteral("location.replace('/authserver/login')")
                             << QStringLiteral("/authserver/login");
}

// Qt 6.4 calls some of a page's own navigations redirects; each is a new document all the same.
void CampusWebEngineTest::pageNavigationsStart()
{
    QFETCH(QString, script);
    QFETCH(QString, target);
    // Only the first row loads its page. The second row carries on from there, so the order of the
    // rows matters.
    if (QTest::currentDataTag() == QLatin1String("reload"))
        QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/after"))));
    const qsizetype from = m_recorder.lines.size();
    // For a reload the address is read before the script runs and must be the same afterwards. For
    // example, an empty target gives /authserver/after here, the page loaded just above.
    const QString url = target.isEmpty() ? m_engine->url().toString() : cas(target).toString();
    QCOMPARE(run(*m_engine, script + QStringLiteral("; 1")).toInt(), 1);
    QVERIFY(m_recorder.waitFor(u"finished " + url, from));
    QCOMPARE(m_recorder.loads(from),
             QStringList({u"decide " + url + u" main", u"started " + url, u"finished " + url}));
}

void CampusWebEngineTest::channelCarriesMessagesFromTheIsolatedWorld()
{
    m_engine->addChannel(QStringLiteral("ZhixiuLogin"));
    m_engine->addChannel(QStringLiteral("ZhixiuTimetable"));
    // Channels reach documents loaded after they were added.
    const qsizetype from = m_recorder.lines.size();
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/login"))));
    QCOMPARE(run(*m_engine,
                 QStringLiteral("ZhixiuLogin.postMessage('你好');"
                                " ZhixiuTimetable.postMessage(42); 1"))
                 .toInt(),
             1);
    QVERIFY(m_recorder.waitFor(QStringLiteral("message ZhixiuTimetable 42"), from));
    // The login page's own script also tried to post during this load. As the lines are taken from
    // before the load, a message from it would appear here and break the exact list. The number 42
    // arrives as text.
    QStringList messages = m_recorder.lines.mid(from).filter(QStringLiteral("message "));
    QCOMPARE(messages,
             QStringList({QStringLiteral("message ZhixiuLogin 你好"),
                          QStringLiteral("message ZhixiuTimetable 42")}));
}

void CampusWebEngineTest::pageWorldCannotSeeOrPost()
{
    const qsizetype from = m_recorder.lines.size();
    // Scripts run through the engine are in the isolated world, where the channel is an object.
    // This gives the probe its contrast, as it looks at the same document from the page's world.
    QCOMPARE(run(*m_engine, QStringLiteral("typeof ZhixiuLogin")).toString(),
             QStringLiteral("object"));
    // An inline script runs in the page's own world.
    const QString probe = QStringLiteral(
        "document.title = JSON.stringify([typeof ZhixiuLogin, typeof __zhixiuPost, typeof qt,"
        " window.postError, (() => { try { ZhixiuLogin.postMessage('forged'); return 'posted'; }"
        " catch (e) { return e.name; } })()]);");
    // The two worlds share the document but not their globals. The added script element runs at
    // once, so the title is already set when the next statement reads it, and the title carries
    // the answer across. The entry from window.postError dates from the page's own attempt while
    // loading.
    QCOMPARE(run(*m_engine,
                 QStringLiteral("const s = document.createElement('script');"
                                " s.textContent = %1; document.head.appendChild(s);"
                                " document.title")
                     .arg(json(probe)))
                 .toString(),
             QStringLiteral(
                 R"(["undefined","undefined","undefined","ReferenceError","ReferenceError"])"));
    QCOMPARE(run(*m_engine, QStringLiteral("ZhixiuLogin.postMessage('mine'); 1")).toInt(), 1);
    QVERIFY(m_recorder.waitFor(QStringLiteral("message ZhixiuLogin mine"), from));
    QCOMPARE(m_recorder.lines.mid(from).filter(QStringLiteral("message ")),
             QStringList {QStringLiteral("message ZhixiuLogin mine")});
}

void CampusWebEngineTest::removedChannelIsGone()
{
    const qsizetype from = m_recorder.lines.size();
    m_engine->removeChannel(QStringLiteral("ZhixiuTimetable"));
    // The current document keeps its global, but what it posts there goes nowhere.
    QCOMPARE(run(*m_engine,
                 QStringLiteral("ZhixiuTimetable.postMessage('late');"
                                " ZhixiuLogin.postMessage('still'); 1"))
                 .toInt(),
             1);
    // "still" was posted after "late" by the same script, so once it has arrived, a message from
    // the removed channel would have arrived too.
    QVERIFY(m_recorder.waitFor(QStringLiteral("message ZhixiuLogin still"), from));
    QCOMPARE(m_recorder.lines.mid(from).filter(QStringLiteral("message ")),
             QStringList {QStringLiteral("message ZhixiuLogin still")});
    // A fresh document shows the other half of the rule: here the removed channel has no global at
    // all, while the remaining one is still offered.
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/login"))));
    QCOMPARE(run(*m_engine, QStringLiteral("typeof ZhixiuTimetable + ' ' + typeof ZhixiuLogin"))
                 .toString(),
             QStringLiteral("undefined object"));
}

void CampusWebEngineTest::scriptResults_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("number") << QStringLiteral("6 * 7") << QVariant(42.0);
    QTest::newRow("text") << QStringLiteral("document.title") << QVariant(u"统一身份认证"_qs);
    QTest::newRow("boolean") << QStringLiteral("!!document.getElementById('casLoginForm')")
                             << QVariant(true);
    // This row and the two below give the same invalid value: a caller cannot tell a script
    // without a result from one that threw or one that did not even parse. The callback still
    // comes in each case.
    QTest::newRow("no value") << QStringLiteral("undefined") << QVariant();
    QTest::newRow("thrown") << QStringLiteral("throw new Error('x')") << QVariant();
    QTest::newRow("syntax error") << QStringLiteral("1 +") << QVariant();
}

void CampusWebEngineTest::scriptResults()
{
    QFETCH(QString, script);
    QFETCH(QVariant, expected);
    const auto result = runScript(*m_engine, script);
    QVERIFY(QTest::qWaitFor([&] { return result->calls > 0; }, kWaitMs));
    QCOMPARE(result->value, expected);
    // A second script's answer shows that the first one's callback came only once.
    QCOMPARE(run(*m_engine, QStringLiteral("1")).toInt(), 1);
    QCOMPARE(result->calls, 1);
}

void CampusWebEngineTest::scriptCallbackComesAfterTeardown()
{
    // Recorder and folder are declared before the engine, so they outlive it even if a check ends
    // the test early.
    Recorder recorder;
    QTemporaryDir folder;
    auto engine = std::unique_ptr<TquWebEngine>(zhixiu::campus::tquWebEngineFactory()());
    engine->start(folder.path(), recorder.events());
    engine->view();
    engine->load(cas(QStringLiteral("/authserver/login")));
    // Nothing returns to the event loop between the load, this script and the teardown, so the
    // script is still unanswered when the engine goes.
    const auto result = runScript(*engine, QStringLiteral("41 + 1"));
    recorder.gone = true;
    engine.reset();
    QVERIFY(QTest::qWaitFor([&] { return result->calls > 0; }, kWaitMs));
    // The callback is owed an answer even now, and it gets the invalid value, not 42. A caller
    // waiting for the result is therefore never left hanging by a teardown.
    QCOMPARE(result->value, QVariant());
    // The engine's own load, after the teardown, shows whether anything else would come.
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/after"))));
    QCOMPARE(result->calls, 1);
    // Nothing at all was recorded, neither before the teardown nor after it. A late event would
    // show here with its prefix.
    QCOMPARE(recorder.lines, QStringList());
}

void CampusWebEngineTest::dialogsDoNotBlock()
{
    // The dialogs open while the page is being parsed, so a dialog waiting for an answer would
    // keep the load from finishing and this line would time out.
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/dialogs"))));
    QCOMPARE(run(*m_engine, QStringLiteral("document.title")).toString(),
             QStringLiteral("false:null"));
}

void CampusWebEngineTest::noNewWindow()
{
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/windows"))));
    QCOMPARE(run(*m_engine, QStringLiteral("document.body.dataset.opened")).toString(),
             QStringLiteral("null"));
    // A real click, so the page has the user's gesture that lets a link open a window.
    QWidget *const input = m_engine->view()->focusProxy();
    // QWebEngineView leaves input to an inner widget, which it names as its focus proxy. A click
    // sent to the view itself would not reach the page.
    QVERIFY(input);
    QTRY_VERIFY_WITH_TIMEOUT(input->isVisible(), kWaitMs);
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(100, 100));
    // Proves that the click reached the link. Without this, the missing popup below could simply
    // mean that nothing was clicked.
    QTRY_COMPARE_WITH_TIMEOUT(run(*m_engine, QStringLiteral("document.title")).toString(),
                              QStringLiteral("clicked"), kWaitMs);
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/after"))));
    // Looks at the requests of the whole run, which works because no other test asks for this
    // path.
    QVERIFY2(m_site->requests().filter(QStringLiteral("/authserver/popup")).isEmpty(),
             qPrintable(m_site->requests().join(u'\n')));
    QCOMPARE(m_recorder.lines.filter(QStringLiteral("/authserver/popup")), QStringList());
}

void CampusWebEngineTest::cookieMirrorFollowsTheStore()
{
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/login"))));
    QVERIFY(m_recorder.lines.contains(QStringLiteral("cookies")));
    const QNetworkCookie ticket = findCookie(m_engine->cookies(), "CASTGC", u"cas.tqu.test"_qs);
    QCOMPARE(ticket.value(), kTicket);
    QVERIFY(ticket.isHttpOnly());
    QVERIFY(ticket.isSecure());
    QCOMPARE(ticket.path(), QStringLiteral("/authserver/"));
    // A cookie for the whole domain and a host-only one are told apart by the leading dot.
    QCOMPARE(findCookie(m_engine->cookies(), "campus", u".tqu.test"_qs).value(), QByteArray("tqu"));
    QCOMPARE(findCookie(m_engine->cookies(), "lang", u"cas.tqu.test"_qs).value(),
             QByteArray("zh_CN"));

    // A cookie without a domain belongs to the host of this address alone. It has the name, domain
    // and path of the site's own "lang" cookie, so setting it replaces that value and adds no
    // second entry.
    const QUrl origin(QStringLiteral("https://cas.tqu.test/"));
    QNetworkCookie english("lang", "en");
    english.setPath(QStringLiteral("/"));
    m_engine->setCookie(english, origin);
    // Setting a cookie takes effect only after the store has reported it back to the mirror, so
    // the value is polled and not read once.
    QTRY_COMPARE_WITH_TIMEOUT(findCookie(m_engine->cookies(), "lang", u"cas.tqu.test"_qs).value(),
                              QByteArray("en"), kWaitMs);
    QNetworkCookie everywhere("lang", "all");
    everywhere.setPath(QStringLiteral("/"));
    everywhere.setDomain(QStringLiteral(".tqu.test"));
    m_engine->setCookie(everywhere, origin);
    QTRY_COMPARE_WITH_TIMEOUT(findCookie(m_engine->cookies(), "lang", u".tqu.test"_qs).value(),
                              QByteArray("all"), kWaitMs);
    // Oldest first: the cookie set last is the last one.
    QCOMPARE(m_engine->cookies().last().domain(), QStringLiteral(".tqu.test"));
    QCOMPARE(m_engine->cookies().first().name(), QByteArray("CASTGC"));
    QStringList names;
    for (const QNetworkCookie &cookie : m_engine->cookies())
        names << QString::fromLatin1(cookie.name()) + u'@' + cookie.domain() + cookie.path();
    names.sort();
    QCOMPARE(names,
             QStringList({u"CASTGC@cas.tqu.test/authserver/"_qs, u"campus@.tqu.test/"_qs,
                          u"lang@.tqu.test/"_qs, u"lang@cas.tqu.test/"_qs}));

    m_engine->deleteAllCookies();
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->cookies().isEmpty(), kWaitMs);
}

void CampusWebEngineTest::cookiesStayInMemory()
{
    QVERIFY(loadAndWait(cas(QStringLiteral("/authserver/login"))));
    // The ticket has to be in the engine first; otherwise finding it in no file would prove
    // nothing.
    QTRY_COMPARE_WITH_TIMEOUT(findCookie(m_engine->cookies(), "CASTGC", u"cas.tqu.test"_qs).value(),
                              kTicket, kWaitMs);
    m_recorder.gone = true;
    // The engine is destroyed before the search, so that anything it writes while shutting down is
    // searched as well.
    m_engine.reset();
    QStringList written;
    // Covers the folder given to the engine and the whole HOME of the test, in case something is
    // written to a default place. Hidden files and subfolders are included, and the names found
    // appear in the failure message.
    for (const QString &root : {qEnvironmentVariable("HOME"), m_folder.path()}) {
        QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(kTicket))
                written << file.fileName();
        }
    }
    QCOMPARE(written, QStringList());
    QCOMPARE(m_recorder.lines.filter(QStringLiteral("after teardown")), QStringList());
}

void CampusWebEngineTest::controllerDrivesTheRealEngine()
{
    using zhixiu::campus::TquBrowserController;
    // The library is loaded already; create() wraps a new engine of it.
    std::unique_ptr<TquBrowserController> controller = TquBrowserController::create();
    QVERIFY(controller->engine());
    // The view is sized and shown from within initialize(), through the callback, and the test
    // goes on only when the whole of it is done.
    zhixiu::testing::await(controller->initialize(nullptr, [&] {
        QWidget *const view = controller->view();
        view->resize(1024, 768);
        view->show();
    }));
    QCOMPARE(TquBrowserController::active(), controller.get());
    QStringList finished;
    controller->setNavigationDelegate(
        {.onDecide = [](const QString &url, bool) { return allowed(QUrl(url)); },
         .onFinished = [&](QString url) -> QCoro::Task<void> {
             finished << url;
             co_return;
         }});
    // A stored login put back: the site's own ticket must replace it, not sit beside it.
    const QMap<QString, QString> stored {
        {zhixiu::campus::casOrigin(), QStringLiteral("CASTGC=TGT-stale-1; lang=en")}};
    // Has to come before the load: the old cookies must already be in the store when the site's
    // answer sets its own.
    zhixiu::testing::await(zhixiu::campus::windowsSchoolCookies(QStringLiteral("restore"),
                                                                QVariant::fromValue(stored)));
    const QString login = cas(QStringLiteral("/authserver/login")).toString();
    zhixiu::testing::await(controller->loadRequest(login));
    QVERIFY(QTest::qWaitFor([&] { return finished.contains(login); }, kWaitMs));
    QCOMPARE(zhixiu::testing::await(
                 controller->runJavaScriptReturningResult(QStringLiteral("document.title"))),
             QVariant(u"统一身份认证"_qs));
    // The sign-in ticket as the session store reads it, from the engine's cookie mirror: once,
    // the site's.
    const QMap<QString, QString> snapshot
        = zhixiu::testing::await(zhixiu::campus::windowsSchoolCookies(QStringLiteral("snapshot")));
    const QString casCookies = snapshot.value(zhixiu::campus::casOrigin());
    // Counting matters here, as a check for the new ticket alone would also pass with the old one
    // still beside it. "lang" is counted for the same reason, since it was both restored and set
    // by the site.
    QVERIFY2(casCookies.contains(u"CASTGC=" + kTicket) && casCookies.count(u"CASTGC=") == 1
                 && casCookies.count(u"lang=") == 1,
             qPrintable(casCookies));
    zhixiu::testing::await(controller->dispose());
    QCOMPARE(TquBrowserController::active(), nullptr);
}

// A browser started after the proxy was chosen loads its pages through it, logged in with the
// proxy's credentials; loopback sites aside, the page is reached on another address.
void CampusWebEngineTest::browserFollowsTheProxySetting()
{
    using zhixiu::campus::TquBrowserController;
    using namespace zhixiu::testing;
    const QHostAddress outside = outsideAddress();
    // Loopback addresses are not sent through the proxy, so without another address the page would
    // be fetched directly and the test could not show anything.
    if (outside.isNull())
        QSKIP("this machine has no address besides loopback");
    ProxyProcess proxy(ProxyProcess::Kind::Http, QStringLiteral("campus"),
                       QStringLiteral("pr0xy-pass"));
    QVERIFY(proxy.start());
    ScriptedServer site(outside);
    site.script = [](const ReceivedRequest &) {
        return ScriptedReply {
            200, "<html><head><title>proxied</title></head><body>ok</body></html>", "text/html"};
    };
    zhixiu::applyProxySettings({zhixiu::ProxyMode::Http, QStringLiteral("127.0.0.1"), proxy.port(),
                                QStringLiteral("campus"), QStringLiteral("pr0xy-pass")});
    // A guard for the end of the scope: shared_ptr calls its deleter even for a null pointer, so
    // the proxy is switched off again on every way out, a failed check included. It is declared
    // before the controller and so runs after that is destroyed.
    const std::shared_ptr<void> direct(
        nullptr, [](void *) { zhixiu::applyProxySettings({zhixiu::ProxyMode::None}); });

    std::unique_ptr<TquBrowserController> controller = TquBrowserController::create();
    zhixiu::testing::await(controller->initialize(nullptr, [&] {
        QWidget *const view = controller->view();
        view->resize(1024, 768);
        view->show();
    }));
    QStringList finished;
    // Every address is accepted, because the page here is on a bare address that allowed() would
    // refuse.
    controller->setNavigationDelegate({.onDecide = [](const QString &, bool) { return true; },
                                       .onFinished = [&](QString url) -> QCoro::Task<void> {
                                           finished << url;
                                           co_return;
                                       }});
    QUrl page = site.base();
    page.setPath(QStringLiteral("/portal/index"));
    zhixiu::testing::await(controller->loadRequest(page.toString()));
    QVERIFY(QTest::qWaitFor([&] { return finished.contains(page.toString()); }, kWaitMs));
    QCOMPARE(zhixiu::testing::await(
                 controller->runJavaScriptReturningResult(QStringLiteral("document.title"))),
             QVariant(u"proxied"_qs));
    // The title alone would look the same over a direct connection. Only the proxy's own record
    // shows that the request went through it, and its log is printed if not.
    QVERIFY2(proxy.forwarded(outside.toString(), site.base().port()), proxy.log());
    // Must stay ahead of the next line, as first() on an empty list is not allowed.
    QVERIFY(!site.received.isEmpty());
    QCOMPARE(site.received.first().target, QByteArray("/portal/index"));
    zhixiu::testing::await(controller->dispose());
}

int main(int argc, char *argv[])
{
    // As in the shell: the web engine arrives as a plugin, after the application object, and
    // nothing asked for shared OpenGL contexts before.
    QApplication application(argc, argv);
    // Declared after the application, so it is destroyed before it: a view the engine still owns
    // is a widget and must not outlive QApplication.
    CampusWebEngineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_web_engine_test.moc"
