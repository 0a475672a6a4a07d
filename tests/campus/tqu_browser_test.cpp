#include "await.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_folder.h"
#include "campus/tqu_web_engine_library.h"
#include "fake_web_engine.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace zhixiu;
using namespace zhixiu::campus;
using zhixiu::testing::await;

namespace {

const char *holdVariable = "ZHIXIU_TEST_HOLD_FOLDER";

QNetworkCookie cookie(const char *name, const QString &domain, const QString &path,
                      std::optional<QDateTime> expires = std::nullopt)
{
    QNetworkCookie made(name, "v");
    made.setDomain(domain);
    made.setPath(path);
    if (expires)
        made.setExpirationDate(*expires);
    return made;
}

QVariant cookieMap(const QMap<QString, QString> &map)
{
    return QVariant::fromValue(map);
}

} // namespace

class TquBrowserTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_temp;

    TquBrowserOptions options() const { return {m_temp.path()}; }

private Q_SLOTS:
    void cookiesNeedALiveBrowser_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("failure");
        QTest::newRow("reset") << QStringLiteral("reset") << QString();
        QTest::newRow("snapshot") << QStringLiteral("snapshot")
                                  << QStringLiteral("学校登录窗口已关闭");
        QTest::newRow("restore") << QStringLiteral("restore")
                                 << QStringLiteral("学校登录窗口已关闭");
        QTest::newRow("messageSession")
            << QStringLiteral("messageSession") << QStringLiteral("学校登录窗口已关闭");
    }
    void cookiesNeedALiveBrowser()
    {
        QFETCH(QString, operation);
        QFETCH(QString, failure);
        QVERIFY(!TquBrowserController::active());
        QCOMPARE(testing::browserFailure(windowsSchoolCookies(operation, QVariant())), failure);
    }

    void snapshotSendsWhatARequestWouldCarry()
    {
        testing::FakeBrowser live(options());
        live.open();
        const SchoolHosts &hosts = schoolHosts();
        const QString parent = hosts.academicAffairs.section(u'.', 1);
        const QDateTime past = QDateTime::currentDateTime().addDays(-1);
        const QDateTime future = QDateTime::currentDateTime().addDays(1);
        live.engine->jar = {
            cookie("host", hosts.academicAffairs, QStringLiteral("/")),
            cookie("sub", u"x." + hosts.academicAffairs, QStringLiteral("/")),
            cookie("parent", u'.' + parent, QStringLiteral("/")),
            cookie("expired", hosts.academicAffairs, QStringLiteral("/"), past),
            cookie("later", hosts.academicAffairs, QStringLiteral("/"), future),
            cookie("deep", hosts.academicAffairs, QStringLiteral("/jwglxt")),
            cookie("cas", hosts.cas, QStringLiteral("/authserver")),
            cookie("casdir", hosts.cas, QStringLiteral("/authserver/")),
            cookie("caslike", hosts.cas, QStringLiteral("/authserverx")),
            cookie("casroot", hosts.cas, QStringLiteral("/")),
        };
        const QMap<QString, QString> snapshot
            = await(windowsSchoolCookies(QStringLiteral("snapshot"), QVariant()));
        QCOMPARE(snapshot.size(), 4);
        QCOMPARE(snapshot.value(academicAffairsOrigin()),
                 QStringLiteral("host=v; parent=v; later=v"));
        QCOMPARE(snapshot.value(casOrigin()),
                 QStringLiteral("casdir=v; cas=v; parent=v; casroot=v"));
        QCOMPARE(snapshot.value(messagePlatformOrigin()), QStringLiteral("parent=v"));
        QVERIFY(snapshot.contains(portalOrigin()));

        live.engine->jar.clear();
        const QMap<QString, QString> empty
            = await(windowsSchoolCookies(QStringLiteral("snapshot"), QVariant()));
        QCOMPARE(empty.keys().size(), 4);
        for (const QString &text : empty)
            QVERIFY(text.isEmpty());
    }

    void restoreSetsTheStoredPieces()
    {
        testing::FakeBrowser live(options());
        live.open();
        await(windowsSchoolCookies(
            QStringLiteral("restore"),
            cookieMap({{academicAffairsOrigin(), QStringLiteral("a=1; b=2=3;noequals; c=x\ny; =e")},
                       {casOrigin(), QStringLiteral("CASTGC=t")}})));
        QMap<QByteArray, QNetworkCookie> set;
        for (const QNetworkCookie &c : live.engine->jar)
            set.insert(c.name(), c);
        QCOMPARE(set.keys(), (QList<QByteArray> {"CASTGC", "a", "b"}));
        QCOMPARE(set["a"].value(), QByteArray("1"));
        QCOMPARE(set["b"].value(), QByteArray("2=3"));
        // Host-only, as the sites set them.
        for (const char *name : {"a", "b"}) {
            QCOMPARE(set[name].domain(), schoolHosts().academicAffairs);
            QCOMPARE(set[name].path(), QStringLiteral("/"));
            QVERIFY(set[name].isSecure() && set[name].isHttpOnly());
        }
        QCOMPARE(set["CASTGC"].domain(), schoolHosts().cas);
        QCOMPARE(set["CASTGC"].path(), QStringLiteral("/authserver/"));

        await(windowsSchoolCookies(QStringLiteral("reset"), QVariant()));
        QVERIFY(live.engine->jar.isEmpty());
    }

    // What the site sets after a restore replaces the restored cookie of that name, so the next
    // snapshot holds one value per name: the site's.
    void siteReplacesWhatWasRestored_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("snapshot");
        QTest::newRow("academic affairs")
            << academicAffairsOrigin() << QStringLiteral("JSESSIONID=old; SF_cookie_1=s")
            << QStringLiteral("/") << QStringLiteral("SF_cookie_1=s; JSESSIONID=new");
        QTest::newRow("CAS ticket")
            << casOrigin() << QStringLiteral("CASTGC=old") << QStringLiteral("/authserver/")
            << QStringLiteral("CASTGC=new");
        QTest::newRow("portal") << portalOrigin() << QStringLiteral("route=r; JSESSIONID=old")
                                << QStringLiteral("/") << QStringLiteral("route=r; JSESSIONID=new");
    }
    void siteReplacesWhatWasRestored()
    {
        QFETCH(QString, origin);
        QFETCH(QString, stored);
        QFETCH(QString, path);
        QFETCH(QString, snapshot);
        testing::FakeBrowser live(options());
        live.open();
        await(windowsSchoolCookies(QStringLiteral("restore"), cookieMap({{origin, stored}})));
        const QByteArray name = origin == casOrigin() ? "CASTGC" : "JSESSIONID";
        QNetworkCookie fresh(name, "new");
        fresh.setDomain(QUrl(origin).host());
        fresh.setPath(path);
        fresh.setSecure(true);
        live.engine->siteSets(fresh);
        const QMap<QString, QString> taken
            = await(windowsSchoolCookies(QStringLiteral("snapshot"), QVariant()));
        QCOMPARE(taken.value(origin), snapshot);
    }

    // A record from before snapshots kept one value per name: the value the site set last is
    // the one put back (for CAS the first piece, elsewhere the last).
    void restoreOfARepeatedNameKeepsTheSitesValue_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QByteArray>("restored");
        QTest::newRow("CAS") << casOrigin() << QStringLiteral("CASTGC=fresh; lang=zh; CASTGC=stale")
                             << QByteArray("fresh");
        QTest::newRow("academic affairs")
            << academicAffairsOrigin() << QStringLiteral("CASTGC=stale; lang=zh; CASTGC=fresh")
            << QByteArray("fresh");
    }
    void restoreOfARepeatedNameKeepsTheSitesValue()
    {
        QFETCH(QString, origin);
        QFETCH(QString, stored);
        QFETCH(QByteArray, restored);
        testing::FakeBrowser live(options());
        live.open();
        await(windowsSchoolCookies(QStringLiteral("restore"), cookieMap({{origin, stored}})));
        QList<QByteArray> values;
        for (const QNetworkCookie &c : live.engine->jar) {
            if (c.name() == "CASTGC")
                values << c.value();
        }
        QCOMPARE(values, QList<QByteArray> {restored});
    }

    // A name a request would carry twice (a domain cookie beside a host-only one, two paths)
    // gives its newest value once, where the older one stood in the order of paths.
    void snapshotTakesTheNewestOfAName_data()
    {
        const SchoolHosts &hosts = schoolHosts();
        const QString parent = u'.' + hosts.academicAffairs.section(u'.', 1);
        QTest::addColumn<QList<QNetworkCookie>>("jar");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("snapshot");
        const auto made
            = [](const char *name, const char *value, const QString &domain, const QString &path) {
                  QNetworkCookie c(name, value);
                  c.setDomain(domain);
                  c.setPath(path);
                  return c;
              };
        const QString root = QStringLiteral("/");
        const QString cas = QStringLiteral("/authserver");
        const QString casDir = QStringLiteral("/authserver/");
        QTest::newRow("host-only newer")
            << QList {made("a", "1", parent, root), made("b", "x", hosts.academicAffairs, root),
                      made("a", "2", hosts.academicAffairs, root)}
            << academicAffairsOrigin() << QStringLiteral("b=x; a=2");
        QTest::newRow("domain cookie newer")
            << QList {made("a", "2", hosts.academicAffairs, root), made("a", "1", parent, root)}
            << academicAffairsOrigin() << QStringLiteral("a=1");
        QTest::newRow("shorter path newer")
            << QList {made("CASTGC", "old", hosts.cas, casDir),
                      made("lang", "zh", hosts.cas, casDir), made("CASTGC", "new", hosts.cas, cas)}
            << casOrigin() << QStringLiteral("lang=zh; CASTGC=new");
        QTest::newRow("longer path newer") << QList {made("CASTGC", "old", hosts.cas, cas),
                                                     made("CASTGC", "new", hosts.cas, casDir)}
                                           << casOrigin() << QStringLiteral("CASTGC=new");
    }
    void snapshotTakesTheNewestOfAName()
    {
        QFETCH(QList<QNetworkCookie>, jar);
        QFETCH(QString, origin);
        QFETCH(QString, snapshot);
        testing::FakeBrowser live(options());
        live.open();
        live.engine->jar = jar;
        const QMap<QString, QString> taken
            = await(windowsSchoolCookies(QStringLiteral("snapshot"), QVariant()));
        QCOMPARE(taken.value(origin), snapshot);
    }

    void restoreRefusesAnUnknownOrigin()
    {
        testing::FakeBrowser live(options());
        live.open();
        const QVariant fifth
            = cookieMap({{academicAffairsOrigin(), QStringLiteral("a=1")},
                         {QStringLiteral("https://evil.example/"), QStringLiteral("x=1")}});
        QCOMPARE(testing::browserFailure(windowsSchoolCookies(QStringLiteral("restore"), fifth)),
                 QStringLiteral("无法恢复本机登录态"));
        const QVariant noSlash
            = cookieMap({{academicAffairsOrigin().chopped(1), QStringLiteral("a=1")}});
        QCOMPARE(testing::browserFailure(windowsSchoolCookies(QStringLiteral("restore"), noSlash)),
                 QStringLiteral("无法恢复本机登录态"));
        QVERIFY(live.engine->jar.isEmpty());
    }

    void messageSessionTakesOnlyASafeValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain") << QStringLiteral("abc.DEF_1-2") << true;
        QTest::newRow("4096 characters") << QString(4096, u'a') << true;
        QTest::newRow("4097 characters") << QString(4097, u'a') << false;
        QTest::newRow("space") << QStringLiteral("ab cd") << false;
        QTest::newRow("semicolon") << QStringLiteral("ab;c=d") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void messageSessionTakesOnlyASafeValue()
    {
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        testing::FakeBrowser live(options());
        live.open();
        const QString failure = testing::browserFailure(
            windowsSchoolCookies(QStringLiteral("messageSession"), QVariant(value)));
        QCOMPARE(failure, accepted ? QString() : QStringLiteral("消息会话无效"));
        QCOMPARE(live.engine->jar.size(), accepted ? 1 : 0);
        if (accepted) {
            const QNetworkCookie &csid = live.engine->jar[0];
            QCOMPARE(csid.name(), QByteArray("csid"));
            QCOMPARE(csid.value(), value.toUtf8());
            // Host-only, as the message platform sets its own.
            QCOMPARE(csid.domain(), schoolHosts().messagePlatform);
            QVERIFY(csid.path() == u"/" && csid.isSecure() && csid.isHttpOnly());
        }
    }

    // A store that never shows the change ends the wait all the same.
    void cookieWaitsAreBounded_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QString>("failure");
        QTest::newRow("reset") << QStringLiteral("reset") << QVariant() << QString();
        QTest::newRow("restore") << QStringLiteral("restore")
                                 << cookieMap({{portalOrigin(), QStringLiteral("route=r")}})
                                 << QStringLiteral("无法恢复本机登录态");
        QTest::newRow("messageSession")
            << QStringLiteral("messageSession") << QVariant(QStringLiteral("c")) << QString();
    }
    void cookieWaitsAreBounded()
    {
        QFETCH(QString, operation);
        QFETCH(QVariant, argument);
        QFETCH(QString, failure);
        TquBrowserOptions shortWait = options();
        shortWait.cookieLimit = std::chrono::milliseconds(10);
        testing::FakeBrowser live(shortWait);
        live.open();
        live.engine->jar << QNetworkCookie("stuck", "1");
        live.engine->applyCookies = false;
        if (failure.isEmpty())
            QVERIFY_THROWS_EXCEPTION(TquBrowserTimeout,
                                     await(windowsSchoolCookies(operation, argument)));
        else
            QCOMPARE(testing::browserFailure(windowsSchoolCookies(operation, argument)), failure);
    }

    void remoteDebuggingIsNoticed_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("flags");
        QTest::addColumn<bool>("variable");
        QTest::addColumn<bool>("asked");
        const QString program = QStringLiteral("/opt/zhixiu/zhixiu");
        QTest::newRow("nothing") << QStringList {program} << QString() << false << false;
        QTest::newRow("other engine arguments")
            << QStringList {program, QStringLiteral("--webEngineArgs"),
                            QStringLiteral("--disable-gpu")}
            << QStringLiteral("--disable-gpu --host-resolver-rules=\"MAP * ~NOTFOUND\"") << false
            << false;
        QTest::newRow("port after --webEngineArgs")
            << QStringList {program, QStringLiteral("--webEngineArgs"),
                            QStringLiteral("--remote-debugging-port=9222")}
            << QString() << false << true;
        QTest::newRow("pipe, one dash, other case")
            << QStringList {program, QStringLiteral("--webengineargs"),
                            QStringLiteral("-Remote-Debugging-Pipe")}
            << QString() << false << true;
        QTest::newRow("port without --webEngineArgs")
            << QStringList {program, QStringLiteral("--remote-debugging-port=0")} << QString()
            << false << true;
        QTest::newRow("in the flags variable")
            << QStringList {program}
            << QStringLiteral("--disable-gpu \"--remote-debugging-address=0.0.0.0\"") << false
            << true;
        QTest::newRow("the debugging variable")
            << QStringList {program} << QString() << true << true;
    }
    void remoteDebuggingIsNoticed()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, flags);
        QFETCH(bool, variable);
        QFETCH(bool, asked);
        QCOMPARE(tquRemoteDebuggingAsked(arguments, flags, variable), asked);
    }

    // Refused before the web-view library is loaded: no engine, nothing listening.
    void browserRefusedWithRemoteDebugging_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("flags") << QByteArray("QTWEBENGINE_CHROMIUM_FLAGS")
                               << QByteArray("--disable-gpu --remote-debugging-port=9222");
        QTest::newRow("debugging variable")
            << QByteArray("QTWEBENGINE_REMOTE_DEBUGGING") << QByteArray("127.0.0.1:9222");
    }
    void browserRefusedWithRemoteDebugging()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        const QByteArray before = qgetenv(variable.constData());
        const bool wasSet = qEnvironmentVariableIsSet(variable.constData());
        qputenv(variable.constData(), value);
        setTquWebEngineLibrary(m_temp.filePath(QStringLiteral("zhixiu-campus-web.so")));
        QString failure;
        try {
            TquBrowserController::create();
        } catch (const TquBrowserError &error) {
            failure = error.message();
        }
        if (wasSet)
            qputenv(variable.constData(), before);
        else
            qunsetenv(variable.constData());
        QCOMPARE(failure, QStringLiteral("无法启动内置浏览器，请重新安装芷岫"));
    }

    // A failed teardown that nobody awaits leaves a line naming the step and the kind.
    void teardownFailureIsLogged()
    {
        testing::FakeBrowser live(options());
        live.open();
        live.engine->failStop = true;
        QTest::ignoreMessage(QtWarningMsg,
                             "campus browser teardown failed: \"std::runtime_error\"");
        live.controller.reset();
        QVERIFY(!TquBrowserController::active());
    }

    void unknownOperationIsNamed()
    {
        testing::FakeBrowser live(options());
        live.open();
        try {
            await(windowsSchoolCookies(QStringLiteral("export"), QVariant()));
            QFAIL("no failure");
        } catch (const std::invalid_argument &error) {
            QVERIFY(QString::fromUtf8(error.what()).contains(u"export"));
        }
    }

    void navigationAndMessagesFollowTheDelegate()
    {
        testing::FakeBrowser live(options());
        live.open();
        QStringList received;
        await(live.controller->addJavaScriptChannel(QStringLiteral("ZhixiuLogin"),
                                                    [&](QString text) { received << text; }));
        QCOMPARE(live.engine->channels, QStringList {"ZhixiuLogin"});
        const QUrl good(QStringLiteral("https://good.example/a"));
        const QUrl bad(QStringLiteral("https://bad.example/a"));
        live.engine->current = good;
        // Without a delegate nothing goes: no navigation, no message.
        QVERIFY(!live.engine->navigate(good));
        live.engine->events.message(QStringLiteral("ZhixiuLogin"), QStringLiteral("early"));

        QList<std::pair<QString, bool>> asked;
        TquNavigationDelegate delegate;
        delegate.onDecide = [&](const QString &url, bool mainFrame) {
            asked.append({url, mainFrame});
            return QUrl(url).host() == good.host();
        };
        live.controller->setNavigationDelegate(delegate);
        QVERIFY(live.engine->navigate(good, false));
        QVERIFY(!live.engine->navigate(bad));
        live.engine->events.message(QStringLiteral("ZhixiuLogin"), QStringLiteral("one"));
        live.engine->events.message(QStringLiteral("Unknown"), QStringLiteral("two"));
        live.engine->current = bad;
        live.engine->events.message(QStringLiteral("ZhixiuLogin"), QStringLiteral("three"));
        live.engine->current = good;
        await(live.controller->removeJavaScriptChannel(QStringLiteral("ZhixiuLogin")));
        live.engine->events.message(QStringLiteral("ZhixiuLogin"), QStringLiteral("four"));

        QCOMPARE(received, QStringList {"one"});
        QCOMPARE(asked.first(), std::make_pair(good.toString(), false));
        QCOMPARE(asked.at(2), std::make_pair(good.toString(), true));
        QVERIFY(live.engine->channels.isEmpty());
    }

    void operationsNeedTheCreatedPage()
    {
        auto engine = std::make_unique<testing::FakeWebEngine>();
        testing::FakeWebEngine *fake = engine.get();
        TquBrowserController browser(std::move(engine), options());
        QVERIFY_THROWS_EXCEPTION(TquBrowserUnavailable,
                                 await(browser.loadRequest(QStringLiteral("https://a.example/"))));
        QVERIFY_THROWS_EXCEPTION(TquBrowserUnavailable, await(browser.clearCache()));
        QVERIFY(!browser.currentUrl());
        QVERIFY(!browser.view());

        auto leave = std::make_shared<SharedOutcome<>>();
        int created = 0;
        await(browser.initialize(leave, [&] {
            ++created;
            browser.view();
        }));
        QCOMPARE(TquBrowserController::active(), &browser);
        const QString folder = fake->folder;
        QVERIFY(QFileInfo(folder).isDir());
        // A second set-up reuses the browser.
        await(browser.initialize(leave, [&] { ++created; }));
        QCOMPARE(created, 1);
        QCOMPARE(fake->folder, folder);

        fake->answer = true;
        QCOMPARE(await(browser.runJavaScriptReturningResult(QStringLiteral("1"))), QVariant(true));
        fake->answer = QVariant();
        QCOMPARE(await(browser.runJavaScriptReturningResult(QStringLiteral("1"))),
                 QVariant(QString()));
        await(browser.loadRequest(QStringLiteral("https://a.example/")));
        QCOMPARE(fake->loaded, QList<QUrl> {QUrl(QStringLiteral("https://a.example/"))});
        fake->current = QUrl(QStringLiteral("https://a.example/x"));
        QCOMPARE(browser.currentUrl(), QStringLiteral("https://a.example/x"));

        const std::shared_ptr<bool> gone = fake->gone;
        await(browser.dispose());
        QVERIFY(*gone);
        QVERIFY(!TquBrowserController::active());
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY_THROWS_EXCEPTION(TquBrowserUnavailable, await(browser.clearLocalStorage()));
    }

    void setUpEndsWithoutAPage_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("failure");
        QTest::newRow("screen leaves")
            << QStringLiteral("leave") << QStringLiteral("学校窗口已关闭");
        QTest::newRow("no page in time") << QStringLiteral("time") << QString();
        QTest::newRow("engine fails")
            << QStringLiteral("start") << QStringLiteral("无法启动内置浏览器，请重新安装芷岫");
    }
    void setUpEndsWithoutAPage()
    {
        QFETCH(QString, how);
        QFETCH(QString, failure);
        auto engine = std::make_unique<testing::FakeWebEngine>();
        engine->createOnView = false;
        engine->failStart = how == u"start";
        TquBrowserOptions shortWait = options();
        shortWait.creationLimit = std::chrono::milliseconds(how == u"time" ? 10 : 60'000);
        TquBrowserController browser(std::move(engine), shortWait);
        auto leave = std::make_shared<SharedOutcome<>>();
        QCoro::Task<void> starting = browser.initialize(leave, [&] {
            if (how == u"leave")
                leave->succeed();
        });
        if (failure.isEmpty())
            QVERIFY_THROWS_EXCEPTION(TquBrowserTimeout, await(std::move(starting)));
        else
            QCOMPARE(testing::browserFailure(std::move(starting)), failure);
        QVERIFY(!TquBrowserController::active());
        await(browser.dispose());
        QVERIFY(QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }

    void scriptWithoutAnswerEnds()
    {
        TquBrowserOptions shortWait = options();
        shortWait.scriptLimit = std::chrono::milliseconds(10);
        testing::FakeBrowser live(shortWait);
        live.open();
        live.engine->answerScripts = false;
        QVERIFY_THROWS_EXCEPTION(
            TquBrowserTimeout,
            await(live.controller->runJavaScriptReturningResult(QStringLiteral("1"))));
    }

    // Only a real folder with the prefix directly inside the temporary directory is deleted.
    void folderRemovalChecksThePath_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("removed");
        QTest::newRow("own folder")
            << QStringLiteral("zhixiu-school-abc") << QStringLiteral("zhixiu-school-abc") << true;
        QTest::newRow("written untidily") << QStringLiteral("zhixiu-school-abc")
                                          << QStringLiteral("./x/../zhixiu-school-abc/") << true;
        QTest::newRow("wrong prefix")
            << QStringLiteral("zhixiu-other-abc") << QStringLiteral("zhixiu-other-abc") << false;
        QTest::newRow("prefix alone")
            << QStringLiteral("zhixiu-school-") << QStringLiteral("zhixiu-school-") << false;
        QTest::newRow("one level deeper") << QStringLiteral("x/zhixiu-school-abc")
                                          << QStringLiteral("x/zhixiu-school-abc") << false;
        QTest::newRow("link") << QStringLiteral("link") << QStringLiteral("zhixiu-school-link")
                              << false;
    }
    void folderRemovalChecksThePath()
    {
        QFETCH(QString, made);
        QFETCH(QString, given);
        QFETCH(bool, removed);
        QTemporaryDir temp;
        QTemporaryDir outside;
        const QDir dir(temp.path());
        QString target = dir.filePath(made);
        if (made == u"link") {
            target = outside.path();
            QVERIFY(QFile::link(target, dir.filePath(given)));
        }
        QVERIFY(QDir().mkpath(target));
        QFile kept(QDir(target).filePath(QStringLiteral("kept")));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        QCOMPARE(removeBrowserFolder(temp.path(), dir.filePath(given)), removed);
        QCOMPARE(QFileInfo::exists(kept.fileName()), !removed);
    }

    void sweepTakesOnlyAbandonedFolders()
    {
        QTemporaryDir temp;
        QProcess alive;
        QProcess killed;
        QString alivePath;
        QString killedPath;
        for (auto [process, path] : {std::pair {&alive, &alivePath}, {&killed, &killedPath}}) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(holdVariable), temp.path());
            process->setProcessEnvironment(environment);
            process->start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(process->waitForReadyRead(30'000));
            *path = QString::fromUtf8(process->readLine()).trimmed();
            QVERIFY(QFileInfo(*path).isDir());
        }
        killed.kill();
        QVERIFY(killed.waitForFinished(30'000));

        const QDir dir(temp.path());
        QVERIFY(dir.mkdir(QStringLiteral("zhixiu-school-nolock")));
        QVERIFY(dir.mkdir(QStringLiteral("other-nolock")));
        // Without a lock a folder may still be in the making, so a young one stays.
        QCOMPARE(sweepStaleBrowserFolders(temp.path()), 1);
        QVERIFY(!QFileInfo::exists(killedPath));
        QVERIFY(QFileInfo::exists(alivePath));
        QVERIFY(dir.exists(QStringLiteral("zhixiu-school-nolock")));

        QCOMPARE(sweepStaleBrowserFolders(temp.path(), std::chrono::seconds(0)), 1);
        QVERIFY(!dir.exists(QStringLiteral("zhixiu-school-nolock")));
        QVERIFY(dir.exists(QStringLiteral("other-nolock")));
        QVERIFY(QFileInfo::exists(alivePath));
        alive.kill();
        QVERIFY(alive.waitForFinished(30'000));
    }

    void cleanup()
    {
        testing::drain();
        QVERIFY(!TquBrowserController::active());
    }
};

// Run with the hold variable set, the program is the owner of one browser folder until killed.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(holdVariable)) {
        QCoreApplication app(argc, argv);
        const std::unique_ptr<TquBrowserFolder> folder
            = TquBrowserFolder::make(qEnvironmentVariable(holdVariable));
        if (!folder)
            return 1;
        std::printf("%s\n", qPrintable(folder->path()));
        std::fflush(stdout);
        QTimer::singleShot(120'000, &app, &QCoreApplication::quit);
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TquBrowserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tqu_browser_test.moc"
