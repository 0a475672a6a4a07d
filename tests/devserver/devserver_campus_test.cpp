// The devserver's campus API over real HTTP on loopback: grants and their versions, timetable and
// grade uploads checked against the user's consent, service hand-over with its cookies, and the
// campus binding that lets an account chat.

#include "devserver_process.h"
#include "service_peer.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using zhixiu::testing::Answer;
using zhixiu::testing::DevServerProcess;
using zhixiu::testing::Json;
using zhixiu::testing::ServicePeer;

namespace {

const QString timetablePath = QStringLiteral("/api/campus/tqu/timetable");
const QString gradesPath = QStringLiteral("/api/campus/tqu/grades");
const QString permissionsPath = QStringLiteral("/api/campus/tqu/permissions");
const QString gradesPermissionsPath = QStringLiteral("/api/campus/tqu/grades/permissions");
const QString servicesPath = QStringLiteral("/api/campus/tqu/services");
const QString storedPath = QStringLiteral("/api/test/campus");
// The source id that holds the grants throughout these tests. A refusal by source uses "device-b"
// instead.
const std::string device = "device-a";

// A course with only members that a basic grant admits. The full variants add further members such
// as jsxm, which a basic grant refuses with 400.
Json basicCourse(const std::string &name)
{
    return {{"kcmc", name}, {"xqj", 1}, {"jcs", "1-2"}, {"zcd", "1-16周"}, {"kssj_hhmm", "08:00"}};
}

// The null remark is deliberate: gradesCycle compares the stored records with these, so a null has
// to come back as a null and not be dropped.
Json gradeRecord(const std::string &course)
{
    return {{"year", "2024-2025"}, {"semester", "1"}, {"course", course},
            {"grade", "91"},       {"credits", 4},    {"remark", nullptr}};
}

// Builds for example /api/campus/tqu/services/messages/connect from "messages" and "connect". The
// action goes through QLatin1String, so it has to stay plain ASCII or Latin-1.
QString servicePath(const QString &key, const char *action)
{
    return servicesPath + QLatin1Char('/') + key + QLatin1Char('/') + QLatin1String(action);
}

// The source is fixed to device, and version has to be the current version of that one service, 0
// if it was not connected before.
Json connectBody(qint64 version, const std::string &cookies, bool allowUnreadDetail = false)
{
    return {{"version", version},
            {"source_id", device},
            {"cookies", cookies},
            {"consent_version", "tqu-server-query-v1"},
            {"allow_unread_detail", allowUnreadDetail}};
}

// When enabled is false the source is sent as null whatever the caller passes, so revoking calls
// may still hand over device.
Json timetablePermissions(qint64 version, bool enabled, bool full, const std::string &source)
{
    return {{"version", version},
            {"enabled", enabled},
            {"full", full},
            {"source_id", enabled ? Json(source) : Json(nullptr)},
            {"consent_version", "tqu-timetable-v1"}};
}

// The year is fixed, so the semester alone tells two terms apart: the same semester replaces a
// term, another one adds a term. The argument list is moved into the body, and tests may change
// single members of the result afterwards.
Json termUpload(qint64 version, int semester, Json kbList)
{
    return {{"version", version},
            {"source_id", device},
            {"year", 2025},
            {"semester", semester},
            {"week_one_monday", "2025-09-01"},
            {"kbList", std::move(kbList)},
            {"sjkList", Json::array()}};
}

} // namespace

// Most tests share one server process, so whatever an account did in an earlier data row is still
// there in the next. Writes carry the version the client last saw; an accepted one raises it by
// one, and one sent under any other version gets 409. Tests that run several rows on one account
// therefore read the version just before writing, while tests with a fresh account can count from
// 0.
class DevServerCampusTest : public QObject
{
    Q_OBJECT

private:
    // Declared before m_peer so that it is destroyed after it: the peer is gone before the server
    // process it talks to.
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ServicePeer> m_peer;
    // Bearer tokens by username, filled on first use, so that an account logs in once however many
    // rows use it.
    QHash<QString, QString> m_tokens;

    // Each behaviour uses an account of its own, so that its state starts fresh.
    QString token(const QString &username)
    {
        // The password is derived from the name and has to match what initTestCase passes to the
        // server, "gina" giving "gina-pass-1". An account that is not set up there cannot be used
        // here.
        if (!m_tokens.contains(username))
            m_tokens.insert(username,
                            m_peer->login(username, username + QStringLiteral("-pass-1")));
        return m_tokens.value(username);
    }

    // Reads the current version over the public route. With service given, path has to be
    // servicesPath, whose answer holds one member per service, each with a version of its own; a
    // missing member or version counts as 0.
    qint64 versionOf(const QString &path, const QString &user, const char *service = nullptr)
    {
        const Json state = m_peer->get(path, token(user)).json;
        // The two branches differ in kind, so the conditional yields a temporary copy, and binding
        // it to a const reference keeps that copy alive until the end of the function.
        const Json &member = service ? state.value(service, Json::object()) : state;
        return member.value("version", qint64(0));
    }

    // Both grants on for the account from device, the timetable basic or full.
    void grantBoth(const QString &user, bool full)
    {
        // Timetable and grades count their versions separately, so each is read from its own
        // route. A failed QCOMPARE leaves only this helper: the calling test is marked as failed
        // but runs on.
        const Answer timetable = m_peer->post(
            permissionsPath,
            timetablePermissions(versionOf(timetablePath, user), true, full, device), token(user));
        QCOMPARE(timetable.status, 200);
        const Answer grades = m_peer->post(
            gradesPermissionsPath,
            {{"version", versionOf(gradesPath, user)}, {"enabled", true}, {"source_id", device}},
            token(user));
        QCOMPARE(grades.status, 200);
    }

    // Takes the first user the search returns, so username has to be distinct enough that no other
    // account comes before it.
    qint64 adminIdOf(const QString &username)
    {
        const Answer found
            = m_peer->get(QStringLiteral("/api/admin/users?q=") + username, token("root"));
        return found.json["users"][0].value("id", qint64(0));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStringList arguments {"--admin", "root:root-pass-1", "--test-control", "--no-companion"};
        // Accounts used through token() need an entry here, apart from root, which is the
        // administrator above. The account of grantsSurviveARestart belongs to servers of its own.
        for (const char *name :
             {"tbasic", "tfull", "gina", "rita", "vera", "fiona", "lena", "sam", "bea"})
            arguments << "--user" << QString::fromLatin1(name) + ":" + name + "-pass-1";
        m_server = std::make_unique<DevServerProcess>(arguments);
        // The server has to be up before its origin is read for the peer. If this fails, Qt Test
        // runs none of the test functions, so m_peer is not used while still null.
        QVERIFY(m_server->start());
        m_peer = std::make_unique<ServicePeer>(m_server->origin());
    }

    // The course travels as serialized text and is parsed again in the test, so the column needs
    // only a type Qt already knows.
    void timetableCycle_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("full");
        QTest::addColumn<QByteArray>("course");
        // The same course with two more members, used in the row whose grant is full. The test
        // expects both members to be stored unchanged.
        Json teacher = basicCourse("高等数学");
        teacher["jsxm"] = "张老师";
        teacher["cdmc"] = "一教 101";
        QTest::newRow("basic") << "tbasic" << false
                               << QByteArray::fromStdString(basicCourse("高等数学").dump());
        QTest::newRow("full") << "tfull" << true << QByteArray::fromStdString(teacher.dump());
    }

    // Follows one account through its versions: 0 untouched, 1 granted, 2 and 3 after two uploads
    // of semester 1, 4 after semester 2, 5 revoked. The literal versions below hold only because
    // each row has an account of its own, so inserting a write shifts the later numbers.
    void timetableCycle()
    {
        QFETCH(QString, user);
        QFETCH(bool, full);
        QFETCH(QByteArray, course);
        const QString bearer = token(user);
        const Json kbList = Json::array({Json::parse(course.toStdString())});

        // An account that was not touched yet still gets a complete answer, with version 0 and no
        // source, and not an error. The whole object is compared, so an added member would fail
        // here too.
        QCOMPARE(m_peer->get(timetablePath, bearer).json,
                 Json({{"version", 0},
                       {"enabled", false},
                       {"full", false},
                       {"source_id", nullptr},
                       {"terms", Json::array()}}));
        const Answer granted
            = m_peer->post(permissionsPath, timetablePermissions(0, true, full, device), bearer);
        QCOMPARE(granted.status, 200);
        QCOMPARE(granted.json["version"], 1);
        QCOMPARE(granted.json["full"], full);
        QCOMPARE(granted.json["source_id"], device);

        // The first upload of a term is replaced by the next one; another term stands beside it.
        QCOMPARE(
            m_peer
                ->post(timetablePath, termUpload(1, 1, Json::array({basicCourse("旧课")})), bearer)
                .status,
            200);
        QCOMPARE(m_peer->post(timetablePath, termUpload(2, 1, kbList), bearer).status, 200);
        // An upload without courses still creates a term. Three uploads thus leave two terms,
        // since the second took the place of the first.
        const Answer second = m_peer->post(timetablePath, termUpload(3, 2, Json::array()), bearer);
        QCOMPARE(second.status, 200);
        QCOMPARE(second.json["version"], 4);
        QCOMPARE(second.json["terms"].size(), 2u);
        // Semester 1 stays first although it was uploaded twice, and the stored and administrator
        // checks below rely on that order.
        const Json &term = second.json["terms"][0];
        QCOMPARE(term["semester"], 1);
        QCOMPARE(term["week_one_monday"], "2025-09-01");
        // The time is taken while the test runs, so only a lower bound can be checked.
        QVERIFY(term["synced_at"].get<qint64>() > 1700000000);

        const Json stored = m_peer->get(storedPath, bearer).json["timetable"];
        QCOMPARE(stored["full"], full);
        QCOMPARE(stored["consent_version"], "tqu-timetable-v1");
        // Equal to the second upload alone, which shows that the earlier course was replaced and
        // not merged into the list.
        QCOMPARE(stored["terms"][0]["kbList"], kbList);
        QCOMPARE(stored["terms"][0]["sjkList"], Json::array());

        // The administrators' campus view reads the same terms.
        const QString admin
            = QStringLiteral("/api/admin/users/") + QString::number(adminIdOf(user));
        // Here the uploaded lists sit one level deeper than in the stored state, under "data" in
        // each term.
        const Json campus = m_peer->get(admin + QStringLiteral("/campus"), token("root")).json;
        QCOMPARE(campus["terms"].size(), 2u);
        QCOMPARE(campus["terms"][0]["data"]["kbList"], kbList);
        QCOMPARE(m_peer->get(admin, token("root")).json["timetable"],
                 Json({{"enabled", true}, {"full", full}}));

        // Revoking clears the source and the terms but raises the version to 5 and does not return
        // it to 0. A client that still holds an older version therefore cannot write by accident
        // after a new grant.
        const Answer revoked
            = m_peer->post(permissionsPath, timetablePermissions(4, false, false, device), bearer);
        QCOMPARE(revoked.json,
                 Json({{"version", 5},
                       {"enabled", false},
                       {"full", false},
                       {"source_id", nullptr},
                       {"terms", Json::array()}}));
        // The empty list in the answer could merely hide the terms, so the stored state and the
        // administrators' view are checked as well.
        QCOMPARE(m_peer->get(storedPath, bearer).json["timetable"]["terms"], Json::array());
        QCOMPARE(m_peer->get(admin + QStringLiteral("/campus"), token("root")).json["terms"],
                 Json::array());
    }

    // The grades counterpart of timetableCycle, with its own grant and versions: 1 granted, 2 and
    // 3 after two uploads, 4 revoked. There are no terms here, so an upload replaces the whole set
    // of records.
    void gradesCycle()
    {
        const QString bearer = token("gina");
        QCOMPARE(m_peer->get(gradesPath, bearer).json,
                 Json({{"version", 0}, {"enabled", false}, {"source_id", nullptr}, {"count", 0}}));
        QCOMPARE(m_peer
                     ->post(gradesPermissionsPath,
                            {{"version", 0}, {"enabled", true}, {"source_id", device}}, bearer)
                     .status,
                 200);
        const Json records = Json::array({gradeRecord("线性代数"), gradeRecord("大学物理")});
        QCOMPARE(m_peer
                     ->post(gradesPath,
                            {{"version", 1},
                             {"source_id", device},
                             {"records", Json::array({gradeRecord("旧成绩")})}},
                            bearer)
                     .status,
                 200);
        const Answer synced = m_peer->post(
            gradesPath, {{"version", 2}, {"source_id", device}, {"records", records}}, bearer);
        QCOMPARE(synced.status, 200);
        QCOMPARE(synced.json["version"], 3);
        // One record came first and two after it. A count of 2 and not 3 shows that the second
        // upload replaced the first.
        QCOMPARE(synced.json["count"], 2);
        QVERIFY(synced.json["synced_at"].get<qint64>() > 1700000000);
        QCOMPARE(m_peer->get(storedPath, bearer).json["grades"]["records"], records);

        // Turning the grant off also deletes the stored records, which the last check confirms in
        // the stored state itself.
        const Answer revoked
            = m_peer->post(gradesPermissionsPath,
                           {{"version", 3}, {"enabled", false}, {"source_id", nullptr}}, bearer);
        QCOMPARE(revoked.json,
                 Json({{"version", 4}, {"enabled", false}, {"source_id", nullptr}, {"count", 0}}));
        QCOMPARE(m_peer->get(storedPath, bearer).json["grades"]["records"], Json::array());
    }

    // Writes under an old version or from a device that does not hold the grant change nothing.
    void staleOrForeignWritesAreRefused()
    {
        const QString user = QStringLiteral("rita");
        const QString bearer = token(user);
        // Version 0 is the right one for this untouched account, so the 403 comes from the missing
        // grant and not from the version. The refused upload leaves the version at 0.
        const Answer notEnabled
            = m_peer->post(timetablePath, termUpload(0, 1, Json::array()), bearer);
        QCOMPARE(notEnabled.status, 403);
        QVERIFY(!notEnabled.detail().isEmpty());
        grantBoth(user, false);
        const qint64 timetable = versionOf(timetablePath, user);
        const qint64 grades = versionOf(gradesPath, user);
        // The foreign bodies carry the current version and differ only in their source, so that
        // they meet the source check with 403 and not the version check with 409.
        Json foreignTerm = termUpload(timetable, 1, Json::array());
        foreignTerm["source_id"] = "device-b";
        const Json emptyGrades
            = {{"version", grades}, {"source_id", device}, {"records", Json::array()}};
        Json foreignGrades = emptyGrades;
        foreignGrades["source_id"] = "device-b";
        Json staleGrades = emptyGrades;
        staleGrades["version"] = grades - 1;

        // Compared word for word with the detail of the 409 answers, so a change to the server's
        // wording has to be made here too.
        const QString stale = QStringLiteral("授权已在其他地方变更，请刷新后重试");
        const struct
        {
            const char *name;
            QString path;
            Json body;
            // After grantBoth both versions are 1, so the stale timetable bodies send 0. The grade
            // permissions send 2, as a version ahead of the current one is refused just like an
            // old one. The messages service was not connected and stands at 0, which makes 3 and 1
            // wrong there.
            int status;
        } cases[] = {
            {"stale term", timetablePath, termUpload(timetable - 1, 1, Json::array()), 409},
            {"foreign term", timetablePath, foreignTerm, 403},
            {"stale grades", gradesPath, staleGrades, 409},
            {"foreign grades", gradesPath, foreignGrades, 403},
            {"stale permissions", permissionsPath,
             timetablePermissions(timetable - 1, false, false, device), 409},
            {"stale grade permissions",
             gradesPermissionsPath,
             {{"version", grades + 1}, {"enabled", false}, {"source_id", nullptr}},
             409},
            {"stale connect", servicePath("messages", "connect"), connectBody(3, "csid=1"), 409},
            {"stale service permissions",
             servicePath("messages", "permissions"),
             {{"version", 1}, {"enabled", false}},
             409},
        };
        const Json before = m_peer->get(storedPath, bearer).json;
        for (const auto &refused : cases) {
            const Answer answer = m_peer->post(refused.path, refused.body, bearer);
            // All cases share one test function, so the name is passed along to tell which one
            // failed. The first failure ends the test and skips the cases after it.
            QVERIFY2(answer.status == refused.status, refused.name);
            if (refused.status == 409)
                QVERIFY2(answer.detail() == stale, refused.name);
        }
        // One comparison after the loop covers all refusals together, as none of them may leave a
        // trace. The versions are read again through the public routes.
        QCOMPARE(m_peer->get(storedPath, bearer).json, before);
        QCOMPARE(versionOf(timetablePath, user), timetable);
        QCOMPARE(versionOf(gradesPath, user), grades);
    }

    // Each row is a change to an otherwise valid body, applied as a JSON merge patch: a null
    // removes a member, an object is merged into the old one, and an array replaces the old one as
    // a whole.
    void invalidBodiesAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<bool>("full");
        QTest::addColumn<int>("status");
        const auto row = [](const char *name, const QString &path, const Json &patch,
                            bool full = false, int status = 400) {
            QTest::newRow(name) << path << QByteArray::fromStdString(patch.dump()) << full
                                << status;
        };
        // Puts the course into sjkList and empties kbList, so the rows built with it show that the
        // members of sjkList are checked as well.
        const auto courses = [](Json course, std::size_t count = 1) {
            return Json {{"kbList", Json::array()}, {"sjkList", Json(count, course)}};
        };
        Json manyCourses = Json::array();
        // The bound is inclusive, so this makes 1001 courses, one more than the row's limit; the
        // records below likewise come to 5001.
        for (int i = 0; i <= 1000; ++i)
            manyCourses.push_back(basicCourse("课" + std::to_string(i)));
        Json manyRecords = Json::array();
        for (int i = 0; i <= 5000; ++i)
            manyRecords.push_back({{"course", "课"}});
        const QString study = servicePath(QStringLiteral("study_status"), "connect");

        // The unchanged bodies pass, so each refusal below is due to its one change.
        row("valid term", timetablePath, Json::object(), false, 200);
        // With a full grant further members pass, and a value may be a number and not only text.
        // The refusals below that set full thus have another cause than the grant.
        row("valid full term", timetablePath,
            courses({{"kcmc", "课"}, {"jsxm", "张老师"}, {"queryMode", 1}}), true, 200);
        row("valid grades", gradesPath, Json::object(), false, 200);
        row("valid connect", study, Json::object(), false, 200);
        row("year as text", timetablePath, {{"year", "2025"}});
        row("year as fraction", timetablePath, {{"year", 2025.5}});
        row("year before 2000", timetablePath, {{"year", 1999}});
        row("year after 2100", timetablePath, {{"year", 2101}});
        row("semester 0", timetablePath, {{"semester", 0}});
        row("semester 4", timetablePath, {{"semester", 4}});
        row("week one not a date", timetablePath, {{"week_one_monday", "2025-13-01"}});
        row("week one slashed", timetablePath, {{"week_one_monday", "2025/09/01"}});
        row("week one a number", timetablePath, {{"week_one_monday", 20250901}});
        row("kbList a text", timetablePath, {{"kbList", "课表"}});
        // The null does not reach the server: the merge patch deletes the member, so the body is
        // sent without sjkList.
        row("sjkList missing", timetablePath, {{"sjkList", nullptr}});
        row("course not an object", timetablePath, {{"kbList", {1}}});
        row("1001 courses", timetablePath, {{"kbList", manyCourses}});
        row("teacher without full", timetablePath, courses({{"kcmc", "课"}, {"jsxm", "张老师"}}));
        // Sent under a full grant, so it is the object as a value that is refused and not the
        // additional member.
        row("nested member", timetablePath, courses({{"kcmc", "课"}, {"bz", {{"a", 1}}}}), true);
        row("member 4001 long", timetablePath, courses({{"kcmc", std::string(4001, 'x')}}));
        // The mixed case here, the lower case of jsessionid and the spelling PassWord below show
        // that these words are found whatever their case.
        row("ticket in a value", timetablePath, courses({{"kcmc", "a?Ticket=ST-1"}}));
        row("session id in a value", timetablePath, courses({{"kcmc", "jsessionid=ab"}}), true);
        // The word is only part of the member's name, which is enough for a refusal even under a
        // full grant.
        row("token member with full", timetablePath, courses({{"kcmc", "课"}, {"userToken", "t"}}),
            true);
        row("password member with full", timetablePath, courses({{"kcmc", "课"}, {"PassWord", 1}}),
            true);
        row("records a text", gradesPath, {{"records", "成绩"}});
        row("record not an object", gradesPath, {{"records", {"成绩"}}});
        row("5001 records", gradesPath, {{"records", manyRecords}});
        // The additional pair of braces makes a list with one record in it. Without it the record
        // itself would take the place of the list.
        row("student number", gradesPath, {{"records", {{{"course", "课"}, {"xh", "2021"}}}}});
        row("remark 501 long", gradesPath,
            {{"records", {{{"course", "课"}, {"remark", std::string(501, 'x')}}}}});
        row("castgc in a grade", gradesPath,
            {{"records", {{{"course", "课"}, {"remark", "CASTGC=TGT-1"}}}}});
        row("unknown timetable consent", permissionsPath,
            {{"consent_version", "tqu-timetable-v2"}});
        row("unknown service consent", study, {{"consent_version", "tqu-server-query-v0"}});
        // JSESSIONID alone passes in the valid row, so the CASTGC beside it is what gets the whole
        // set refused.
        row("CAS cookie", study, {{"cookies", "JSESSIONID=a; CASTGC=TGT-1"}});
        // The messages service accepts csid, as its connect test shows, so the permitted cookie
        // names depend on the service.
        row("another service's cookie", study, {{"cookies", "csid=1"}});
        row("cookie without a name", study, {{"cookies", "=1"}});
        row("unknown service", servicePath(QStringLiteral("library"), "connect"), Json::object(),
            false, 404);
    }

    void invalidBodiesAreRefused()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, patch);
        QFETCH(bool, full);
        QFETCH(int, status);
        // How much may be uploaded belongs to the grant, so the rows are split between two
        // accounts and neither has to change its grant between rows.
        const QString user = full ? QStringLiteral("fiona") : QStringLiteral("vera");
        const QString bearer = token(user);
        // Only the first row of each account needs the grants; later rows find them in place.
        if (!m_peer->get(timetablePath, bearer).json["enabled"].get<bool>())
            grantBoth(user, full);

        Json body;
        // The version is read afresh because the valid rows raise it. A stale one would answer 409
        // and hide the refusal the row is about.
        if (path == timetablePath)
            body = termUpload(versionOf(timetablePath, user), 1,
                              Json::array({basicCourse("高等数学")}));
        else if (path == gradesPath)
            body = {{"version", versionOf(gradesPath, user)},
                    {"source_id", device},
                    {"records", Json::array({gradeRecord("线性代数")})}};
        else if (path == permissionsPath)
            body = timetablePermissions(versionOf(timetablePath, user), true, full, device);
        else
            body = connectBody(versionOf(servicesPath, user, "study_status"),
                               "JSESSIONID=a1; SF_cookie_1=b2");
        body.merge_patch(Json::parse(patch.toStdString()));

        // Taken after the grants and right before the request, so that any difference afterwards
        // comes from the refused body.
        const Json before = m_peer->get(storedPath, bearer).json;
        const Answer answer = m_peer->post(path, body, bearer);
        QCOMPARE(answer.status, status);
        if (status != 200) {
            QVERIFY(!answer.detail().isEmpty());
            QCOMPARE(m_peer->get(storedPath, bearer).json, before);
        }
    }

    // The same 1.5 MB passes as an upload and fails as a permissions body, which shows that the
    // larger limit belongs to the two upload routes alone.
    void uploadLimits_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("status");
        QTest::newRow("1.5 MB term") << timetablePath << 1500 * 1000 << 200;
        QTest::newRow("1.5 MB grades") << gradesPath << 1500 * 1000 << 200;
        QTest::newRow("9 MiB term") << timetablePath << 9 * 1024 * 1024 << 413;
        QTest::newRow("9 MiB grades") << gradesPath << 9 * 1024 * 1024 << 413;
        QTest::newRow("1.5 MB permissions") << permissionsPath << 1500 * 1000 << 413;
    }

    // The two uploads take far more than the other routes, whose limit stays.
    void uploadLimits()
    {
        QFETCH(QString, path);
        QFETCH(int, size);
        QFETCH(int, status);
        const QString user = QStringLiteral("lena");
        const QString bearer = token(user);
        if (!m_peer->get(timetablePath, bearer).json["enabled"].get<bool>())
            grantBoth(user, false);

        // Values near the longest a check lets through, as many as the size needs.
        Json body;
        if (path == gradesPath) {
            Json records = Json::array();
            // Each record takes a little under 500 bytes with its JSON, so 1.5 MB becomes 3000
            // records, below the 5000 allowed. 9 MiB becomes 18874, which would be refused with
            // 400 for their number, so a 413 shows that the size is judged first.
            for (int i = 0; i < size / 500; ++i)
                records.push_back({{"course", std::string(480, 'g')}});
            body = {{"version", versionOf(gradesPath, user)},
                    {"source_id", device},
                    {"records", records}};
        } else {
            Json kbList = Json::array();
            // The same reckoning with 4000 bytes: 375 courses for 1.5 MB, within the limit of
            // 1000, and 2359 for 9 MiB. Shorter values would need more courses and could push the
            // accepted row over the count.
            for (int i = 0; i < size / 4000; ++i)
                kbList.push_back({{"kcmc", std::string(3980, 'k')}});
            if (path == timetablePath) {
                body = termUpload(versionOf(timetablePath, user), 1, kbList);
            } else {
                body = timetablePermissions(versionOf(timetablePath, user), true, false, device);
                // The rest of the body is a valid grant, and the bulk sits in an additional member
                // so that the size is what draws the 413.
                body["padding"] = kbList;
            }
        }
        const Answer answer = m_peer->post(path, body, bearer);
        QCOMPARE(answer.status, status);
        if (status != 200)
            return;
        const Json stored = m_peer->get(storedPath, bearer).json;
        // The accepted bodies are read back in full, to show that a large upload is stored whole
        // and not cut short.
        if (path == gradesPath)
            QCOMPARE(stored["grades"]["records"], body["records"]);
        else
            QCOMPARE(stored["timetable"]["terms"][0]["kbList"], body["kbList"]);
    }

    void connectedServicesKeepTheirBusinessCookies_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("cookies");
        QTest::addColumn<bool>("unreadDetail");
        QTest::newRow("study status") << "study_status"
                                      << "JSESSIONID=a1; SF_cookie_1=b2; _dx_uzZo5y=c3" << false;
        QTest::newRow("messages") << "messages"
                                  << "csid=m1; SESSION=m2; source=app" << true;
        QTest::newRow("empty classroom")
            << "empty_classroom"
            << "route=r1; zhqt_authorization=z2; PORTAL-TOKEN=p3; SF_cookie_5=s4" << false;
    }

    // The three rows share one account, which works because each service keeps a version of its
    // own. The version is read first, so the test does not depend on the service being fresh.
    void connectedServicesKeepTheirBusinessCookies()
    {
        QFETCH(QString, key);
        QFETCH(QString, cookies);
        QFETCH(bool, unreadDetail);
        const QString bearer = token(QStringLiteral("sam"));
        const std::string member = key.toStdString();
        const qint64 version = versionOf(servicesPath, QStringLiteral("sam"), member.c_str());

        const Answer connected
            = m_peer->post(servicePath(key, "connect"),
                           connectBody(version, cookies.toStdString(), unreadDetail), bearer);
        // The whole answer is compared, so it also proves that the cookies are not sent back to
        // the client. They show up only in the stored state below.
        QCOMPARE(connected.json,
                 Json({{"version", version + 1},
                       {"enabled", true},
                       {"state", "connected"},
                       {"source_id", device},
                       {"allow_unread_detail", unreadDetail}}));
        QCOMPARE(m_peer->get(servicesPath, bearer).json[member], connected.json);
        // The cookies are kept exactly as sent, in the same order and as one string.
        QCOMPARE(m_peer->get(storedPath, bearer).json["services"][member],
                 Json({{"cookies", cookies.toStdString()},
                       {"allow_unread_detail", unreadDetail},
                       {"consent_version", "tqu-server-query-v1"},
                       {"state", "connected"},
                       {"source_id", device}}));

        // The service's own state changes show without a new version.
        const Answer expired = m_peer->post(
            QStringLiteral("/api/test/campus/service"),
            {{"key", member}, {"state", "login_required"}, {"source_id", "device-b"}}, bearer);
        QCOMPARE(expired.status, 200);
        const Json listed = m_peer->get(servicesPath, bearer).json[member];
        QCOMPARE(listed["state"], "login_required");
        QCOMPARE(listed["source_id"], "device-b");
        // The user's version stays put, so the switch-off below can still use version + 1 although
        // state and source changed in between.
        QCOMPARE(listed["version"], version + 1);

        const Answer off = m_peer->post(servicePath(key, "permissions"),
                                        {{"version", version + 1}, {"enabled", false}}, bearer);
        QCOMPARE(off.status, 200);
        QCOMPARE(off.json["enabled"], false);
        QCOMPARE(off.json["source_id"], nullptr);
        const Json stored = m_peer->get(storedPath, bearer).json["services"][member];
        // Switching off removes the cookies and the source, not just the enabled flag. Both
        // members stay in the stored state with the value null.
        QCOMPARE(stored["cookies"], nullptr);
        QCOMPARE(stored["source_id"], nullptr);
    }

    void connectingAServiceBindsTheAccount()
    {
        const QString bearer = token(QStringLiteral("bea"));
        const QString quota = QStringLiteral("/api/account/message-quota");
        // Returns only the HTTP status. Each call passes its own id, so the second message is
        // distinct from the refused first one.
        const auto send = [&](const std::string &id) {
            return m_peer
                ->post(QStringLiteral("/api/chat/messages"),
                       {{"client_message_id", id},
                        {"channel", "official"},
                        {"text", "你好"},
                        {"reply_to_message_id", nullptr},
                        {"asset_id", nullptr}},
                       bearer)
                .status;
        };
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/test/quota"),
                            {{"limit", nullptr}, {"requires_binding", true}}, bearer)
                     .json["requires_binding"],
                 true);
        // No service is connected yet, so the message is refused once a binding is required.
        QCOMPARE(send("m1"), 403);

        // Version 0 holds because this account has not connected the service before. The
        // connection alone lifts the requirement, with no separate binding step.
        const Answer connected
            = m_peer->post(servicePath(QStringLiteral("empty_classroom"), "connect"),
                           connectBody(0, "route=r1"), bearer);
        QCOMPARE(connected.status, 200);
        QCOMPARE(m_peer->get(quota, bearer).json["requires_binding"], false);
        QCOMPARE(send("m2"), 201);

        QCOMPARE(m_peer
                     ->post(servicePath(QStringLiteral("empty_classroom"), "permissions"),
                            {{"version", 1}, {"enabled", false}}, bearer)
                     .status,
                 200);
        // The requirement comes back when the account's only connected service is switched off, so
        // the binding follows the connection and is not granted for good.
        QCOMPARE(m_peer->get(quota, bearer).json["requires_binding"], true);
    }

    // Starts two servers in turn on one data directory and compares what is stored. It uses
    // neither m_server nor m_peer, since the shared server has to keep running for the other
    // tests.
    void grantsSurviveARestart()
    {
        // Declared outside the loop so that the directory outlives both servers and is removed
        // only at the end.
        QTemporaryDir data;
        QVERIFY(data.isValid());
        // Both runs pass the same --user argument, so naming an account that already exists must
        // not reset its stored state.
        const QStringList arguments {"--data",           data.path(),      "--user",
                                     "kim:kim-pass-123", "--test-control", "--no-companion"};
        Json before;
        for (int run = 0; run < 2; ++run) {
            // Local to the loop body, so the first server is destroyed before the second starts on
            // the same directory. The peer is new in each run as well and has to log in again.
            DevServerProcess server(arguments);
            QVERIFY(server.start());
            ServicePeer peer(server.origin());
            const QString bearer = peer.login("kim", "kim-pass-123");
            if (run == 0) {
                QCOMPARE(
                    peer.post(permissionsPath, timetablePermissions(0, true, true, device), bearer)
                        .status,
                    200);
                QCOMPARE(peer.post(timetablePath,
                                   termUpload(1, 1, Json::array({basicCourse("高等数学")})), bearer)
                             .status,
                         200);
                QCOMPARE(peer.post(servicePath(QStringLiteral("messages"), "connect"),
                                   connectBody(0, "csid=1; source=app"), bearer)
                             .status,
                         200);
                before = peer.get(storedPath, bearer).json;
            } else {
                QCOMPARE(peer.get(storedPath, bearer).json, before);
                // The grant and one upload make version 2. If the count restarted at 0, a client's
                // remembered version would no longer fit after a restart.
                QCOMPARE(peer.get(timetablePath, bearer).json["version"], 2);
            }
        }
    }
};

// Runs with a core application and no display. The moc include below is needed because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(DevServerCampusTest)
#include "devserver_campus_test.moc"
