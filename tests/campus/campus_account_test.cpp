// The campus account against the real devserver, with a campus browser that answers at once:
// grants, syncs, hand-overs, the background repair and a logout while the service is out of
// reach. No web engine, so it runs under the sanitizers too.

#include "campus/campus_account.h"
#include "campus_devserver.h"
#include "scripted_visitor.h"
#include "session/campus_part.h"

#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;
using campus::CampusAccount;
using campus::TquVisitMode;
using campus::TquVisitResult;
using json = nlohmann::ordered_json;

namespace {

const QString kSource = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kOtherSource = QStringLiteral("99999999-8888-4777-8666-555555555555");

} // namespace

class CampusAccountTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void syncs_data();
    void syncs();
    void timetableFieldsFollowTheConsent_data();
    void timetableFieldsFollowTheConsent();
    void handOverIsRecordedAndLogged();
    void repairsOnlyWhatThisDeviceGranted_data();
    void repairsOnlyWhatThisDeviceGranted();
    void offlineLogoutIsSettledByTheSession();
    void loginAgainStartsFromNothing();
    void timetableCopyFollowsTheSyncs_data();
    void timetableCopyFollowsTheSyncs();

private:
    json call(const QString &path, std::optional<json> body = std::nullopt);
    void storeLogin(const QString &source);
    CampusAccount &account();

    CampusDevServer m_dev;
    MemoryPlatform m_platform;
    std::unique_ptr<CampusPart> m_part;
    QDateTime m_now;
};

void CampusAccountTest::init()
{
    QVERIFY(m_dev.data.isValid());
    m_platform = MemoryPlatform();
    QVERIFY2(m_dev.start(m_platform), m_dev.server ? qPrintable(m_dev.server->errors()) : "");
    m_now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    CampusPartOptions options;
    options.interval = std::chrono::hours(1);
    options.account.clock = [this] {
        return m_now;
    };
    m_part = std::make_unique<CampusPart>(*m_dev.client, m_platform.platform(), std::move(options));
}

void CampusAccountTest::cleanup()
{
    m_part.reset();
    m_dev.stop();
    drain();
}

json CampusAccountTest::call(const QString &path, std::optional<json> body)
{
    return m_dev.call(path, std::move(body));
}

CampusAccount &CampusAccountTest::account()
{
    return m_part->account();
}

void CampusAccountTest::storeLogin(const QString &source)
{
    m_dev.storeLogin(m_platform, source);
}

void CampusAccountTest::syncs_data()
{
    QTest::addColumn<bool>("grades");
    QTest::addColumn<int>("semester");
    QTest::addColumn<bool>("revokedMeanwhile");
    QTest::addColumn<QString>("error");
    QTest::newRow("timetable") << false << 2 << false << QString();
    QTest::newRow("implausible term")
        << false << 4 << false << QStringLiteral("未能识别学校当前学期，请稍后重试");
    QTest::newRow("timetable grant changed meanwhile")
        << false << 2 << true << QStringLiteral("读取期间授权已变更，本次课表没有上传，请重试");
    QTest::newRow("grades") << true << 0 << false << QString();
    QTest::newRow("grades grant changed meanwhile")
        << true << 0 << true << QStringLiteral("读取期间成绩授权已变更，本次成绩未上传");
}

// What the browser read goes up filtered, under the grant it was read for, and into the log;
// a grant that changed while the university was read gets nothing.
void CampusAccountTest::syncs()
{
    QFETCH(bool, grades);
    QFETCH(int, semester);
    QFETCH(bool, revokedMeanwhile);
    QFETCH(QString, error);
    storeLogin(kSource);
    await(account().load());
    QVERIFY(grades ? await(account().setGradesAccess(true))
                   : await(account().setTimetableAccess(true, false)));
    ScriptedVisitor visitor;
    visitor.answer = [&](const campus::TquVisitRequest &) {
        if (revokedMeanwhile && grades)
            call(QStringLiteral("/api/campus/tqu/grades/permissions"),
                 json {{"version", account().grades().version},
                       {"enabled", true},
                       {"source_id", kOtherSource.toStdString()}});
        else if (revokedMeanwhile)
            call(QStringLiteral("/api/campus/tqu/permissions"),
                 json {{"version", account().timetable().version},
                       {"enabled", true},
                       {"full", true},
                       {"source_id", kSource.toStdString()},
                       {"consent_version", "tqu-timetable-v1"}});
        TquVisitResult result;
        result.data = grades
            ? json {{"records", json::array({{{"kcmc", "高等数学"}, {"cj", "91"}, {"xm", "李"}}})}}
            : json {{"year", 2025},
                    {"semester", semester},
                    {"kbList", json::array({{{"kcmc", "高等数学"}, {"xqj", "1"}, {"cdmc", "A1"}}})},
                    {"sjkList", json::array()}};
        return std::optional<TquVisitResult>(result);
    };
    const bool done
        = grades ? await(account().syncGrades(visitor)) : await(account().syncTimetable(visitor));
    QCOMPARE(visitor.requests.size(), std::size_t(1));
    QCOMPARE(visitor.requests.front().mode,
             grades ? TquVisitMode::Grades : TquVisitMode::Timetable);
    QCOMPARE(done, error.isEmpty());
    QCOMPARE(account().error().value_or(QString()), error);
    const json stored = call(QStringLiteral("/api/test/campus"));
    const std::vector<campus::CampusUpload> uploads = account().uploads();
    if (!error.isEmpty()) {
        QVERIFY(uploads.empty());
        QCOMPARE(grades ? account().grades().count : qint64(account().timetable().terms.size()),
                 qint64(0));
        return;
    }
    QCOMPARE(uploads.size(), std::size_t(1));
    QCOMPARE(uploads.front().grant,
             grades ? QStringLiteral("grades") : QStringLiteral("timetable"));
    if (grades) {
        QCOMPARE(account().grades().count, qint64(1));
        QCOMPARE(stored["grades"].dump().find("\"xm\""), std::string::npos);
    } else {
        QCOMPARE(account().timetable().terms.size(), std::size_t(1));
        const json courses = stored["timetable"]["terms"][0]["kbList"];
        QCOMPARE(QString::fromStdString(courses.dump()),
                 QStringLiteral("[{\"kcmc\":\"高等数学\",\"xqj\":\"1\"}]"));
        QVERIFY(uploads.front().summary.contains(u"第2学期"));
    }
}

void CampusAccountTest::timetableFieldsFollowTheConsent_data()
{
    QTest::addColumn<bool>("full");
    QTest::addColumn<QString>("kept");
    QTest::newRow("basic") << false << QStringLiteral("[{\"kcmc\":\"高等数学\",\"xqj\":\"1\"}]");
    QTest::newRow("full") << true
                          << QStringLiteral(
                                 "[{\"kcmc\":\"高等数学\",\"xqj\":\"1\",\"xm\":\"王老师\","
                                 "\"cdmc\":\"A1-203\"}]");
}

// The complete timetable adds teacher and classroom, in the school's order; no consent lets a
// credential's name or a CAS ticket through.
void CampusAccountTest::timetableFieldsFollowTheConsent()
{
    QFETCH(bool, full);
    QFETCH(QString, kept);
    storeLogin(kSource);
    await(account().load());
    QVERIFY(await(account().setTimetableAccess(true, full)));
    QCOMPARE(account().timetable().full, full);
    ScriptedVisitor visitor;
    visitor.answer = [](const campus::TquVisitRequest &) {
        TquVisitResult result;
        result.data = json {{"year", 2025},
                            {"semester", 2},
                            {"kbList",
                             json::array({{{"kcmc", "高等数学"},
                                           {"JSESSIONID", "a1"},
                                           {"xqj", "1"},
                                           {"Ｔｏｋｅｎ", "t"},
                                           {"xm", "王老师"},
                                           {"ticket_id", "7"},
                                           {"bz", "TGT-1-abcdef123456"},
                                           {"cdmc", "A1-203"},
                                           {"password", "x"},
                                           {"kcbj", "ST-22-a1b2c3d4e5"}}})},
                            {"sjkList", json::array()}};
        return std::optional<TquVisitResult>(result);
    };
    QVERIFY(await(account().syncTimetable(visitor)));
    const json stored = call(QStringLiteral("/api/test/campus"))["timetable"];
    QCOMPARE(stored.value("full", !full), full);
    QCOMPARE(QString::fromStdString(stored["terms"][0]["kbList"].dump()), kept);
    QVERIFY(account().uploads().front().summary.endsWith(full ? u"完整字段" : u"基本字段"));
}

// A connect hands the browser's cookies over once, notes the grant for this device's login and
// logs the names it sent.
void CampusAccountTest::handOverIsRecordedAndLogged()
{
    storeLogin(kSource);
    await(account().load());
    const std::shared_ptr<ScriptedVisitor> visitor
        = ScriptedVisitor::handingOver(QStringLiteral("SESSION=abc; source=app"));
    QVERIFY(!account().grantedHere(QStringLiteral("messages")));
    QVERIFY(await(account().connectService(*visitor, QStringLiteral("messages"), true)));
    QCOMPARE(visitor->requests.front().mode, TquVisitMode::Service);
    QCOMPARE(visitor->requests.front().service, QStringLiteral("messages"));
    QVERIFY(!visitor->requests.front().background);
    const campus_api::ServiceState messages = account().service(QStringLiteral("messages"));
    QVERIFY(messages.enabled);
    QVERIFY(messages.allowUnreadDetail);
    QCOMPARE(messages.sourceId, std::optional<QString>(kSource));
    QCOMPARE(call(QStringLiteral("/api/test/campus"))["services"]["messages"]["cookies"].dump(),
             json("SESSION=abc; source=app").dump());
    QVERIFY(account().grantedHere(QStringLiteral("messages")));
    QVERIFY(!account().grantedHere(QStringLiteral("study_status")));
    const std::vector<campus::CampusUpload> uploads = account().uploads();
    QCOMPARE(uploads.size(), std::size_t(1));
    QCOMPARE(uploads.front().summary, QStringLiteral("登录会话（SESSION、source）"));
    QCOMPARE(uploads.front().consentVersion, campus::kServiceConsent);

    // A cancelled visit sends nothing and notes nothing.
    visitor->answer = [](const campus::TquVisitRequest &) {
        return std::optional<TquVisitResult>();
    };
    QVERIFY(!await(account().connectService(*visitor, QStringLiteral("study_status"))));
    QVERIFY(!account().error());
    QVERIFY(!account().service(QStringLiteral("study_status")).enabled);
    QCOMPARE(account().uploads().size(), std::size_t(1));

    // A connection the service refuses (its grant changed elsewhere) notes and logs nothing.
    call(QStringLiteral("/api/campus/tqu/services/empty_classroom/connect"),
         json {{"version", 0},
               {"source_id", kOtherSource.toStdString()},
               {"consent_version", "tqu-server-query-v1"},
               {"allow_unread_detail", false}});
    visitor->answer = [](const campus::TquVisitRequest &) {
        return std::optional<TquVisitResult>(TquVisitResult {false, "JSESSIONID=a1", {}});
    };
    QVERIFY(!await(account().connectService(*visitor, QStringLiteral("empty_classroom"))));
    QVERIFY(account().error());
    QVERIFY(!account().grantedHere(QStringLiteral("empty_classroom")));
    QCOMPARE(account().uploads().size(), std::size_t(1));

    // Closing the service forgets the grant here.
    QVERIFY(await(account().closeService(QStringLiteral("messages"))));
    QVERIFY(!account().grantedHere(QStringLiteral("messages")));
}

void CampusAccountTest::repairsOnlyWhatThisDeviceGranted_data()
{
    QTest::addColumn<bool>("grantedHere");
    QTest::addColumn<bool>("loggedInAgain");
    QTest::addColumn<bool>("repaired");
    QTest::newRow("granted here") << true << false << true;
    QTest::newRow("the service's word alone") << false << false << false;
    QTest::newRow("granted under an earlier login") << true << true << false;
}

// The background repair hands a session over only for a service this device granted under its
// current login, and logs the hand-over like any other.
void CampusAccountTest::repairsOnlyWhatThisDeviceGranted()
{
    QFETCH(bool, grantedHere);
    QFETCH(bool, loggedInAgain);
    QFETCH(bool, repaired);
    storeLogin(kSource);
    await(account().load());
    if (grantedHere)
        QVERIFY(await(account().connectService(
            *ScriptedVisitor::handingOver(QStringLiteral("JSESSIONID=old")),
            QStringLiteral("study_status"))));
    else
        call(QStringLiteral("/api/campus/tqu/services/study_status/connect"),
             json {{"version", 0},
                   {"source_id", kSource.toStdString()},
                   {"cookies", "JSESSIONID=old"},
                   {"consent_version", "tqu-server-query-v1"},
                   {"allow_unread_detail", false}});
    if (loggedInAgain) {
        // A later login of this device, which the service names too, is not the one that
        // granted it.
        storeLogin(kOtherSource);
        call(QStringLiteral("/api/campus/tqu/services/study_status/connect"),
             json {{"version",
                    call(QStringLiteral("/api/campus/tqu/services"))["study_status"]["version"]},
                   {"source_id", kOtherSource.toStdString()},
                   {"cookies", "JSESSIONID=old"},
                   {"consent_version", "tqu-server-query-v1"},
                   {"allow_unread_detail", false}});
    }
    call(QStringLiteral("/api/test/campus/service"),
         json {{"key", "study_status"}, {"state", "login_required"}});
    const std::size_t logged = account().uploads().size();

    const std::shared_ptr<ScriptedVisitor> visitor
        = ScriptedVisitor::handingOver(QStringLiteral("JSESSIONID=new"));
    m_part->setRepairVisitor(visitor);
    QVERIFY(QTest::qWaitFor([this] { return !m_part->checking(); }, 10'000));
    await(m_part->check());
    QCOMPARE(visitor->requests.size(), std::size_t(repaired ? 1 : 0));
    const json stored = call(QStringLiteral("/api/test/campus"))["services"]["study_status"];
    QCOMPARE(stored["cookies"].dump(), json(repaired ? "JSESSIONID=new" : "JSESSIONID=old").dump());
    QCOMPARE(account().uploads().size(), logged + (repaired ? 1 : 0));
    if (repaired) {
        QVERIFY(visitor->requests.front().background);
        QCOMPARE(stored["state"].dump(), json("connected").dump());
        QCOMPARE(account().uploads().front().summary, QStringLiteral("登录会话（JSESSIONID）"));
    }
}

// A logout that cannot reach the service forgets the login at once and shows its grants as
// leaving; the session's next check, not a visit to the settings, revokes them.
void CampusAccountTest::offlineLogoutIsSettledByTheSession()
{
    storeLogin(kSource);
    await(account().load());
    QVERIFY(await(account().setTimetableAccess(true, false)));
    QVERIFY(await(account().connectService(
        *ScriptedVisitor::handingOver(QStringLiteral("SESSION=abc; source=app")),
        QStringLiteral("messages"))));
    // Grades fed by another device stay.
    call(QStringLiteral("/api/campus/tqu/grades/permissions"),
         json {{"version", 0}, {"enabled", true}, {"source_id", kOtherSource.toStdString()}});
    const int port = m_dev.server->origin().port();
    m_dev.server->stop();

    QVERIFY(!await(account().logout()));
    QCOMPARE(account().error().value_or(QString()),
             QStringLiteral("已退出本机学校登录；服务器上的校园数据会在联网后删除"));
    QVERIFY(!account().loggedIn());
    QVERIFY(m_platform.secureStore->values.isEmpty());
    QCOMPARE(account().leavingSource(), std::optional<QString>(kSource));
    QVERIFY(!account().grantedHere(QStringLiteral("messages")));
    await(m_part->check());
    QCOMPARE(account().leavingSource(), std::optional<QString>(kSource));

    QVERIFY(m_dev.startAt(port));
    m_part->conversationShown();
    QVERIFY(QTest::qWaitFor([this] { return !account().leavingSource(); }, 10'000));
    QVERIFY(!call(QStringLiteral("/api/campus/tqu/timetable")).value("enabled", true));
    QVERIFY(!call(QStringLiteral("/api/campus/tqu/services"))["messages"].value("enabled", true));
    QVERIFY(call(QStringLiteral("/api/campus/tqu/grades")).value("enabled", false));
    QVERIFY(!account().timetable().enabled);
}

// Logging in again revokes every grant and forgets the login before the browser opens, and
// keeps "保持登录" on.
void CampusAccountTest::loginAgainStartsFromNothing()
{
    storeLogin(kSource);
    await(account().load());
    QVERIFY(await(account().setTimetableAccess(true, false)));
    QVERIFY(await(
        account().connectService(*ScriptedVisitor::handingOver(QStringLiteral("JSESSIONID=a1")),
                                 QStringLiteral("empty_classroom"))));
    QVERIFY(account().session()->rememberLogin());
    ScriptedVisitor visitor;
    bool cleanBefore = false;
    visitor.answer = [&](const campus::TquVisitRequest &) {
        cleanBefore = !account().session()->sourceId() && account().session()->rememberLogin()
            && !account().timetable().enabled
            && !account().service(QStringLiteral("empty_classroom")).enabled;
        return std::optional<TquVisitResult>();
    };
    QVERIFY(!await(account().login(visitor)));
    QCOMPARE(visitor.requests.size(), std::size_t(1));
    QCOMPARE(visitor.requests.front().mode, TquVisitMode::Login);
    QVERIFY(cleanBefore);
    QVERIFY(!account().error());
    const json stored = call(QStringLiteral("/api/test/campus"));
    QVERIFY2(!stored["services"]["empty_classroom"].value("cookies", json()).is_string(),
             stored.dump().c_str());
    QVERIFY(!account().grantedHere(QStringLiteral("empty_classroom")));
}

void CampusAccountTest::timetableCopyFollowsTheSyncs_data()
{
    QTest::addColumn<bool>("logout");
    QTest::addColumn<bool>("offline");
    QTest::newRow("access revoked") << false << false;
    QTest::newRow("school logout") << true << false;
    QTest::newRow("school logout out of reach") << true << true;
}

// The device keeps the basic fields of the last timetable read, even under complete access, and
// drops them with the access or the login, even when the service cannot be told.
void CampusAccountTest::timetableCopyFollowsTheSyncs()
{
    QFETCH(bool, logout);
    QFETCH(bool, offline);
    storeLogin(kSource);
    await(account().load());
    QVERIFY(await(account().setTimetableAccess(true, true)));
    const QString key = CampusAccount::classTimetableKey(account().session()->storageKey());
    QVERIFY(!account().hasClassTimetable());
    QCOMPARE(await(account().classTimetable()), std::optional<campus::ClassTimetable>());
    json courses = json::array({{{"kcmc", "高等数学"},
                                 {"xm", "王老师"},
                                 {"xqj", "1"},
                                 {"jcs", "1-2"},
                                 {"zcd", "1-16周"},
                                 {"kssj", "08:00"},
                                 {"jssj", "09:40"}}});
    ScriptedVisitor visitor;
    visitor.answer = [&courses](const campus::TquVisitRequest &) {
        TquVisitResult result;
        result.data = json {{"year", 2026},
                            {"semester", 1},
                            {"week_one_monday", "2026-09-07"},
                            {"kbList", courses}};
        return std::optional<TquVisitResult>(result);
    };
    QVERIFY(await(account().syncTimetable(visitor)));
    QVERIFY(account().hasClassTimetable());
    const campus::ClassTimetable first {QDate(2026, 9, 7),
                                        {{"高等数学", "1", "1-2", "1-16周", "08:00", "09:40"}}};
    QCOMPARE(await(account().classTimetable()), std::optional<campus::ClassTimetable>(first));
    QVERIFY(!m_platform.secureStore->values.value(key).contains(u"王老师"));

    courses = json::array({{{"kcmc", "线性代数"}, {"xqj", "3"}, {"zcd", "2-16双"}}});
    QVERIFY(await(account().syncTimetable(visitor)));
    const campus::ClassTimetable second {QDate(2026, 9, 7),
                                         {{"线性代数", "3", "", "2-16双", "", ""}}};
    QCOMPARE(campus::readClassTimetable(m_platform.secureStore->values.value(key)),
             std::optional<campus::ClassTimetable>(second));

    if (offline)
        m_dev.server->stop();
    QCOMPARE(logout ? await(account().logout()) : await(account().setTimetableAccess(false, false)),
             !offline);
    QVERIFY(!m_platform.secureStore->values.contains(key));
    QVERIFY(!account().hasClassTimetable());
}

QTEST_GUILESS_MAIN(CampusAccountTest)
#include "campus_account_test.moc"
