#include "await.h"
#include "campus/school_sites.h"
#include "campus/tqu_session.h"
#include "fake_web_engine.h"
#include "memory_platform.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::campus;
using zhixiu::testing::await;

namespace {

const QString origin = QStringLiteral("https://svc.example");

// Gives the same bytes every time.
class FixedRandom : public platform::SecureRandom
{
public:
    explicit FixedRandom(char byte)
        : m_byte(byte)
    { }
    QByteArray bytes(int count) override { return QByteArray(count, m_byte); }

private:
    char m_byte;
};

} // namespace

class TquSessionTest : public QObject
{
    Q_OBJECT

    testing::MemoryPlatform m_platform;
    QDateTime m_now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    QTemporaryDir m_temp;

    std::unique_ptr<TquSession> session(const QString &user = QStringLiteral("alice"))
    {
        return std::make_unique<TquSession>(origin, user, m_platform.secureStore, m_platform.random,
                                            [this] { return m_now; });
    }
    QHash<QString, QString> &stored() { return m_platform.secureStore->values; }
    testing::FakeBrowser browser()
    {
        return testing::FakeBrowser(TquBrowserOptions {m_temp.path()});
    }
    // An established login on this device: source "S" and the given cookies.
    void establish(TquSession &s, const QString &cookies = QStringLiteral("{}"))
    {
        stored()[s.storageKey()]
            = QStringLiteral("{\"source_id\":\"S\",\"cookies\":%1}").arg(cookies);
        await(s.load());
    }

private Q_SLOTS:
    void init()
    {
        stored().clear();
        m_platform.random->next = 1;
    }

    void keysFollowOriginAndAccount()
    {
        const auto s = session();
        QCOMPARE(s->storageKey(),
                 QStringLiteral("zhixiu.tqu.aHR0cHM6Ly9zdmMuZXhhbXBsZQphbGljZQ=="));
        QCOMPARE(s->loginKey(), s->storageKey() + QStringLiteral(".login"));
        QVERIFY(session(QStringLiteral("bob"))->storageKey() != s->storageKey());
    }

    void savedLoginNeedsMatchingRecord_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("saved");
        const QString cas = schoolHosts().cas;
        const QString good
            = QStringLiteral("{\"enabled\":true,\"blocked\":false,\"source_id\":\"S\",\"revision\":"
                             "3,\"username\":\"u\",\"password\":\"p\",\"cas_host\":\"%1\"}");
        QTest::newRow("matching") << good.arg(cas) << true;
        QTest::newRow("other source")
            << QString(good.arg(cas)).replace(QStringLiteral("\"S\""), QStringLiteral("\"T\""))
            << false;
        QTest::newRow("other CAS host")
            << good.arg(QStringLiteral("cas.elsewhere.example")) << false;
        QTest::newRow("no CAS host") << QStringLiteral(
            "{\"enabled\":true,\"source_id\":\"S\",\"username\":\"u\",\"password\":\"p\"}")
                                     << false;
        QTest::newRow("not enabled")
            << QString(good.arg(cas)).replace(QStringLiteral("true"), QStringLiteral("false"))
            << false;
        QTest::newRow("enabled as text")
            << QString(good.arg(cas)).replace(QStringLiteral("true"), QStringLiteral("\"true\""))
            << false;
        QTest::newRow("empty password")
            << QString(good.arg(cas)).replace(QStringLiteral("\"p\""), QStringLiteral("\"\""))
            << false;
        QTest::newRow("password a number")
            << QString(good.arg(cas)).replace(QStringLiteral("\"p\""), QStringLiteral("7"))
            << false;
    }
    void savedLoginNeedsMatchingRecord()
    {
        QFETCH(QString, record);
        QFETCH(bool, saved);
        const auto s = session();
        stored()[s->loginKey()] = record;
        establish(*s);
        QCOMPARE(bool(s->savedLogin()), saved);
        QCOMPARE(s->canAutoLogin(), saved);
        if (saved) {
            QCOMPARE(s->savedLogin()->username, QStringLiteral("u"));
            QCOMPARE(s->revision(), 3);
        }
    }

    void wrongTypesReadAsNothing()
    {
        const auto s = session();
        stored()[s->loginKey()] = QStringLiteral(
            "{\"enabled\":1,\"blocked\":\"yes\",\"revision\":\"3\",\"last_attempt\":1.5}");
        stored()[s->storageKey()] = QStringLiteral("{\"source_id\":7,\"cookies\":[1]}");
        await(s->load());
        QVERIFY(!s->rememberLogin() && !s->blocked() && !s->lastAttempt() && !s->sourceId());
        QCOMPARE(s->revision(), 0);
        QVERIFY(s->cookies().isEmpty());

        stored()[s->loginKey()] = QStringLiteral("[[[[");
        QVERIFY_THROWS_EXCEPTION(TquRecordError, await(s->loadLogin()));
    }

    void unknownCookieOriginsAreDropped()
    {
        const auto s = session();
        establish(*s,
                  QStringLiteral("{\"%1\":\"a=1\",\"https://evil.example/\":\"x=1\",\"%2\":5}")
                      .arg(casOrigin(), academicAffairsOrigin()));
        QCOMPARE(s->cookies(), (QMap<QString, QString> {{casOrigin(), QStringLiteral("a=1")}}));
    }

    void autoLoginPausesAfterAReservation_data()
    {
        QTest::addColumn<qint64>("ago");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("just now") << qint64(0) << false;
        QTest::newRow("119 s ago") << qint64(119'000) << false;
        QTest::newRow("120 s ago") << qint64(120'000) << true;
        QTest::newRow("in the future") << qint64(-3'600'000) << true;
    }
    void autoLoginPausesAfterAReservation()
    {
        QFETCH(qint64, ago);
        QFETCH(bool, allowed);
        const auto s = session();
        stored()[s->loginKey()]
            = QStringLiteral(
                  "{\"enabled\":true,\"blocked\":false,\"source_id\":\"S\",\"revision\":1,"
                  "\"username\":\"u\",\"password\":\"p\",\"last_attempt\":%1,\"cas_host\":\"%2\"}")
                  .arg(m_now.toMSecsSinceEpoch() - ago)
                  .arg(schoolHosts().cas);
        establish(*s);
        QCOMPARE(s->canAutoLogin(), allowed);
        QCOMPARE(await(s->reserveAutoLogin()), allowed);
    }

    void oneReservationAcrossInstances()
    {
        const auto first = session();
        const auto second = session();
        establish(*first);
        establish(*second);
        await(first->setRememberLogin(true));
        first->setPendingLogin(std::make_shared<const TquLogin>(TquLogin {"u", "p"}));
        await(first->confirmLogin());
        QVERIFY(!first->pendingLogin());

        QCoro::Task<bool> a = first->reserveAutoLogin();
        QCoro::Task<bool> b = second->reserveAutoLogin();
        QCOMPARE(await(std::move(a)), true);
        QCOMPARE(await(std::move(b)), false);
        QCOMPARE(
            stored().value(first->loginKey()),
            QStringLiteral(
                "{\"enabled\":true,\"blocked\":false,\"source_id\":\"S\",\"revision\":2,"
                "\"username\":\"u\",\"password\":\"p\",\"last_attempt\":%1,\"cas_host\":\"%2\"}")
                .arg(m_now.toMSecsSinceEpoch())
                .arg(schoolHosts().cas));

        await(second->blockAutoLogin());
        await(first->loadLogin());
        QVERIFY(first->blocked() && !first->canAutoLogin());
    }

    // The password must never stay on the device, however the record reads.
    void switchingOffDeletesTheLoginRecord_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("forget");
        const QString good
            = QStringLiteral("{\"enabled\":true,\"blocked\":true,\"source_id\":\"S\",\"revision\":"
                             "1,\"username\":\"u\",\"password\":\"p\"}");
        for (const bool forget : {false, true}) {
            const char *how = forget ? "forget" : "off";
            QTest::addRow("%s, readable", how) << good << forget;
            QTest::addRow("%s, malformed", how) << QStringLiteral("{\"password\":\"p\"") << forget;
            QTest::addRow("%s, not an object", how) << QStringLiteral("[\"p\"]") << forget;
        }
    }
    void switchingOffDeletesTheLoginRecord()
    {
        QFETCH(QString, record);
        QFETCH(bool, forget);
        const auto s = session();
        establish(*s);
        stored()[s->loginKey()] = record;
        s->setPendingLogin(std::make_shared<const TquLogin>(TquLogin {"u", "p"}));
        await(forget ? s->forget() : s->setRememberLogin(false));
        QVERIFY(!stored().contains(s->loginKey()));
        QCOMPARE(stored().contains(s->storageKey()), !forget);
        QVERIFY(!s->rememberLogin() && !s->savedLogin() && !s->pendingLogin() && !s->blocked());
        QCOMPARE(s->sourceId().has_value(), !forget);
    }

    void establishingSaveWritesTheMainRecord()
    {
        testing::FakeBrowser live = browser();
        live.open();
        live.engine->jar << QNetworkCookie("JSESSIONID", "j");
        live.engine->jar.last().setDomain(schoolHosts().academicAffairs);
        const auto s = session();
        await(s->saveBrowser());
        const QString id = *s->sourceId();
        QCOMPARE(id, QStringLiteral("01020304-0506-4708-890a-0b0c0d0e0f10"));
        QCOMPARE(
            stored().value(s->storageKey()),
            QStringLiteral("{\"source_id\":\"%1\",\"cookies\":{\"%2\":\"\",\"%3\":\"JSESSIONID=j\","
                           "\"%4\":\"\",\"%5\":\"\"},\"consent_version\":\"tqu-timetable-v1\"}")
                .arg(id, casOrigin(), academicAffairsOrigin(), messagePlatformOrigin(),
                     portalOrigin()));
        // Later saves keep the source id.
        await(s->saveBrowser());
        QCOMPARE(*s->sourceId(), id);
    }

    void saveBrowserRefusesStaleOrEmptyState()
    {
        testing::FakeBrowser live = browser();
        live.open();
        const auto s = session();
        QCOMPARE(testing::browserFailure(s->saveBrowser()),
                 QStringLiteral("未获得有效登录态，请重新登录"));
        QVERIFY(stored().isEmpty());

        establish(*s);
        live.engine->jar << QNetworkCookie("a", "1");
        live.engine->jar.last().setDomain(schoolHosts().cas);
        // Another screen signs the campus out meanwhile.
        await(session()->forget());
        await(s->saveBrowser(false));
        QVERIFY(stored().isEmpty());
        QCOMPARE(testing::browserFailure(s->saveBrowser(true)),
                 QStringLiteral("本机学校登录已退出，请重新连接"));
        QVERIFY(stored().isEmpty());
    }

    void businessCookiesKeepOnlyTheServiceNames_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        QTest::newRow("messages, nothing stored")
            << QStringLiteral("messages") << QString() << QStringLiteral("source=app");
        QTest::newRow("messages, source once")
            << QStringLiteral("messages") << QStringLiteral("source=web; csid=c;SESSION=s ; x=1")
            << QStringLiteral("csid=c; SESSION=s; source=app");
        QTest::newRow("study status")
            << QStringLiteral("study_status")
            << QStringLiteral(" JSESSIONID=j; =v; SF_cookie_1; _dx_uzZo5y=a=b; other=1")
            << QStringLiteral("JSESSIONID=j; _dx_uzZo5y=a=b");
        QTest::newRow("empty classroom")
            << QStringLiteral("empty_classroom") << QStringLiteral("route=r; PORTAL-TOKEN=t")
            << QStringLiteral("route=r; PORTAL-TOKEN=t");
    }
    void businessCookiesKeepOnlyTheServiceNames()
    {
        QFETCH(QString, service);
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        const auto s = session();
        const QString cookies
            = QStringLiteral("{\"%1\":\"%2\",\"%3\":\"%2\",\"%4\":\"%2\"}")
                  .arg(academicAffairsOrigin(), stored, messagePlatformOrigin(), portalOrigin());
        establish(*s, cookies);
        QCOMPARE(s->businessCookies(service), expected);
    }

    void unknownServiceFails()
    {
        try {
            session()->businessCookies(QStringLiteral("library"));
            QFAIL("no failure");
        } catch (const TquBrowserError &error) {
            QCOMPARE(error.message(), QStringLiteral("未知校园功能"));
        }
    }

    // The portal's host here contains the CAS host, so only an exact comparison keeps it.
    void restoreSkipsExactlyTheCasCookies()
    {
        QVERIFY(schoolHosts().portal.contains(schoolHosts().cas));
        const auto s = session();
        establish(*s,
                  QStringLiteral("{\"%1\":\"CASTGC=t\",\"%2\":\"p=1\"}")
                      .arg(casOrigin(), portalOrigin()));
        testing::FakeBrowser live = browser();
        live.open();
        live.engine->jar << QNetworkCookie("stale", "1");
        await(s->restoreBrowser(true));
        QCOMPARE(live.engine->jar.size(), 1);
        QCOMPARE(live.engine->jar[0].name(), QByteArray("p"));
        QCOMPARE(live.engine->jar[0].domain(), schoolHosts().portal);
        QCOMPARE(live.engine->jar[0].path(), QStringLiteral("/"));

        await(s->restoreBrowser(false));
        QCOMPARE(live.engine->jar.size(), 2);
        QCOMPARE(live.engine->jar[0].path(), QStringLiteral("/authserver/"));
    }

    // A browser cleanup that saves while a change runs: the save waits for the change, the
    // cleanup for the save, and finishPendingOperations for all of it.
    void chainsRunInOrder()
    {
        testing::FakeBrowser live = browser();
        live.open();
        live.engine->jar << QNetworkCookie("a", "1");
        live.engine->jar.last().setDomain(schoolHosts().cas);
        const auto s = session();
        establish(*s);
        QStringList order;
        auto gate = std::make_shared<SharedOutcome<>>();
        QCoro::Task<void> changing = TquSession::change([gate, &order]() -> QCoro::Task<void> {
            return [](std::shared_ptr<SharedOutcome<>> g, QStringList *log) -> QCoro::Task<void> {
                QCoro::Task<void> waiting = g->wait();
                co_await waiting;
                *log << QStringLiteral("change");
                throw std::runtime_error("the change fails");
            }(gate, &order);
        });
        TquSession *saver = s.get();
        QCoro::Task<void> cleaning = TquSession::cleanupBrowser([saver, &order] {
            return [](TquSession *session, QStringList *log) -> QCoro::Task<void> {
                QCoro::Task<void> saving = session->saveBrowser(false);
                co_await saving;
                *log << QStringLiteral("cleanup");
            }(saver, &order);
        });
        QCoro::Task<void> finishing = [](QStringList *log) -> QCoro::Task<void> {
            QCoro::Task<void> waiting = TquSession::finishPendingOperations();
            co_await waiting;
            *log << QStringLiteral("finished");
        }(&order);
        testing::drain();
        QVERIFY(order.isEmpty());
        gate->succeed();
        await(std::move(finishing));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(std::move(changing)));
        await(std::move(cleaning));
        QCOMPARE(order, (QStringList {"change", "cleanup", "finished"}));
        QVERIFY(stored().value(s->storageKey()).contains(u"\"a=1\""));
    }

    void browserSlotAdmitsOneAtATime()
    {
        int first = 0, second = 0, third = 0;
        auto leaveFirst = std::make_shared<SharedOutcome<>>();
        auto leaveSecond = std::make_shared<SharedOutcome<>>();
        auto leaveThird = std::make_shared<SharedOutcome<>>();
        const auto wanted = [] {
            return true;
        };
        QVERIFY(await(TquSession::acquireBrowser(&first, leaveFirst, wanted)));
        QCoro::Task<bool> secondWaits = TquSession::acquireBrowser(&second, leaveSecond, wanted);
        QCoro::Task<bool> thirdWaits = TquSession::acquireBrowser(&third, leaveThird, wanted);
        TquSession::releaseBrowser(&third); // not the owner: nothing
        leaveThird->succeed();
        QCOMPARE(await(std::move(thirdWaits)), false);
        TquSession::releaseBrowser(&first);
        QCOMPARE(await(std::move(secondWaits)), true);
        // A leaving screen, or one no longer wanted, never takes the slot.
        QVERIFY(!await(TquSession::acquireBrowser(&first, leaveThird, wanted)));
        TquSession::releaseBrowser(&second);
        QVERIFY(!await(TquSession::acquireBrowser(&first, leaveFirst, [] { return false; })));
        QVERIFY(await(TquSession::acquireBrowser(&first, leaveFirst, wanted)));
        TquSession::releaseBrowser(&first);
    }

    void randomIdsAreVersionFourUuids_data()
    {
        QTest::addColumn<int>("byte");
        QTest::newRow("zeros") << 0x00;
        QTest::newRow("ones") << 0xFF;
        QTest::newRow("mixed") << 0x5A;
    }
    void randomIdsAreVersionFourUuids()
    {
        QFETCH(int, byte);
        FixedRandom random {char(byte)};
        const QString id = randomTquId(random);
        static const QRegularExpression uuid(QStringLiteral(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
    }

    void cleanup() { testing::drain(); }
};

QTEST_GUILESS_MAIN(TquSessionTest)
#include "tqu_session_test.moc"
