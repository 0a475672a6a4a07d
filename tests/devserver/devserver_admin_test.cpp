// The devserver's administration API over real HTTP on loopback: who may use it, the account
// list and its search, account actions and settings, the paged tabs, and the usage policy that
// drives registration, binding and the message quota.

#include "devserver_process.h"
#include "service_peer.h"

#include <QtTest>

#include <memory>

using zhixiu::testing::Answer;
using zhixiu::testing::DevServerProcess;
using zhixiu::testing::Json;
using zhixiu::testing::ServicePeer;

namespace {

Json outgoing(const std::string &clientMessageId, const std::string &text)
{
    return {{"client_message_id", clientMessageId},
            {"channel", "official"},
            {"text", text},
            {"reply_to_message_id", nullptr},
            {"asset_id", nullptr}};
}

} // namespace

class DevServerAdminTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<DevServerProcess> m_server;
    std::unique_ptr<ServicePeer> m_peer;
    QString m_root;

    QString userPath(qint64 id, const QString &rest = {})
    {
        return QStringLiteral("/api/admin/users/") + QString::number(id) + rest;
    }

    // The id of the one account the list finds for an exact, ASCII name.
    qint64 idOf(const QString &username)
    {
        const Answer found = m_peer->get(QStringLiteral("/api/admin/users?q=") + username, m_root);
        for (const Json &user : found.json["users"])
            if (user["username"] == username.toStdString())
                return user["id"].get<qint64>();
        return 0;
    }

    Answer create(const std::string &username, const std::string &password)
    {
        return m_peer->post(QStringLiteral("/api/admin/users"),
                            {{"username", username}, {"password", password}}, m_root);
    }

    Answer act(qint64 id, Json body)
    {
        return m_peer->post(userPath(id, QStringLiteral("/actions")), body, m_root);
    }

    Json policyOf(const QString &path)
    {
        const Answer answer = m_peer->get(path, m_root);
        return answer.status == 200 ? answer.json : Json();
    }

    Answer savePolicy(const QString &path, Json settings)
    {
        const Json current = policyOf(path);
        return m_peer->post(path, {{"version", current["version"]}, {"settings", settings}},
                            m_root);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<DevServerProcess>(
            QStringList {"--admin", "root:root-pass-123", "--admin", "other:other-pass-12",
                         "--user", "bob:bob-pass-1234", "--user", "carol:carol-pass-12",
                         "--test-control", "--no-companion"});
        QVERIFY(m_server->start());
        m_peer = std::make_unique<ServicePeer>(m_server->origin());
        m_root = m_peer->login("root", "root-pass-123");
        QVERIFY(!m_root.isEmpty());
    }

    void onlyAdministratorsAreServed_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        const QString forbidden = QStringLiteral("需要管理员权限");
        QTest::newRow("list") << "GET"
                              << "/api/admin/users" << 403 << forbidden;
        QTest::newRow("create") << "POST"
                                << "/api/admin/users" << 403 << forbidden;
        QTest::newRow("detail") << "GET"
                                << "/api/admin/users/1" << 403 << forbidden;
        QTest::newRow("policy") << "GET"
                                << "/api/admin/policy" << 403 << forbidden;
        QTest::newRow("save policy") << "POST"
                                     << "/api/admin/policy" << 403 << forbidden;
        QTest::newRow("account policy") << "POST"
                                        << "/api/admin/users/1/policy" << 403 << forbidden;
        QTest::newRow("unknown id")
            << "GET"
            << "/api/admin/users/999999" << 404 << QStringLiteral("用户不存在");
        QTest::newRow("no id") << "GET"
                               << "/api/admin/users/abc/messages" << 404
                               << QStringLiteral("用户不存在");
    }

    void onlyAdministratorsAreServed()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, detail);
        // Refusals name the caller's fault: bob is no administrator; root asks for nobody.
        const QString token = status == 403 ? m_peer->login("bob", "bob-pass-1234") : m_root;
        const Json body {{"version", 0}, {"settings", Json::object()}};
        const Answer answer = method == QLatin1String("GET") ? m_peer->get(path, token)
                                                             : m_peer->post(path, body, token);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.detail(), detail);
    }

    void searchDecodesTheFormEncodedQuery()
    {
        // Names with blanks can no longer be created; one made earlier is still found.
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/test/seed-accounts"),
                            {{"count", 1}, {"prefix", "张 三"}})
                     .status,
                 200);
        QCOMPARE(create("张三丰", "zhang-san-feng").status, 201);
        const Answer found = m_peer->get(
            QStringLiteral("/api/admin/users?q=%E5%BC%A0+%E4%B8%89&offset=0"), m_root);
        QCOMPARE(found.status, 200);
        QCOMPARE(found.json["total"], 1);
        QCOMPARE(found.json["users"].size(), 1u);
        const Json user = found.json["users"][0];
        QCOMPARE(user["username"], "张 三0001");
        QCOMPARE(user["admin"], false);
        QCOMPARE(user["disabled"], false);
        QCOMPARE(user["message_count"], 0);
        QVERIFY(user["last_active"].is_null());
        QVERIFY(found.json["next_offset"].is_null());
        // A blank query lists everyone; a literal "%" matches only itself.
        QVERIFY(m_peer->get(QStringLiteral("/api/admin/users?q=+"), m_root).json["total"] >= 6);
        QCOMPARE(m_peer->get(QStringLiteral("/api/admin/users?q=%25"), m_root).json["total"], 0);
    }

    void accountsPageInFifties()
    {
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/test/seed-accounts"),
                            {{"count", 120}, {"prefix", "paged"}})
                     .status,
                 200);
        QStringList names;
        Json offset = 0;
        QList<Json> offsets;
        while (!offset.is_null()) {
            offsets.append(offset);
            const Answer page = m_peer->get(
                QStringLiteral("/api/admin/users?q=paged&offset=%1").arg(offset.get<qint64>()),
                m_root);
            QCOMPARE(page.status, 200);
            QCOMPARE(page.json["total"], 120);
            for (const Json &user : page.json["users"])
                names.append(QString::fromStdString(user["username"].get<std::string>()));
            offset = page.json["next_offset"];
        }
        QCOMPARE(offsets, (QList<Json> {0, 50, 100}));
        QCOMPARE(names.size(), 120);
        QCOMPARE(names.first(), QStringLiteral("paged0001"));
        QCOMPARE(names.last(), QStringLiteral("paged0120"));
        // Seeded accounts exist for listing only.
        QVERIFY(m_peer->login("paged0001", "").isEmpty());
    }

    void createRefusesShortPasswordsAndTakenNames_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        QTest::newRow("nine characters")
            << "dora"
            << "123456789" << 400 << QStringLiteral("密码至少需要 10 个字符");
        QTest::newRow("taken") << "bob"
                               << "1234567890" << 409 << QStringLiteral("用户名已存在");
        QTest::newRow("taken after trimming")
            << " bob "
            << "1234567890" << 409 << QStringLiteral("用户名已存在");
        QTest::newRow("one character")
            << " d "
            << "1234567890" << 400 << QStringLiteral("用户名需要 2～64 个字符");
        // Code points, not UTF-16 units: one emoji is one character.
        QTest::newRow("one character outside the BMP") << QStringLiteral("😀") << "1234567890" << 400
                                                       << QStringLiteral("用户名需要 2～64 个字符");
        // Names that would read like another account's in the console.
        const QString refused = QStringLiteral("用户名不能包含空白、控制字符或格式字符");
        QTest::newRow("zero-width space")
            << QStringLiteral("ro\u200Bot") << "1234567890" << 400 << refused;
        QTest::newRow("bidi override")
            << QStringLiteral("bo\u202Eb2") << "1234567890" << 400 << refused;
        QTest::newRow("line break")
            << QStringLiteral("root\nadmin") << "1234567890" << 400 << refused;
        QTest::newRow("inner blank") << QStringLiteral("ro ot") << "1234567890" << 400 << refused;
        QTest::newRow("ideographic space")
            << QStringLiteral("ro\u3000ot") << "1234567890" << 400 << refused;
        QTest::newRow("other case") << "BOB"
                                    << "1234567890" << 409 << QStringLiteral("用户名已存在");
        QTest::newRow("full width")
            << QStringLiteral("ｂｏｂ") << "1234567890" << 409 << QStringLiteral("用户名已存在");
    }

    void createRefusesShortPasswordsAndTakenNames()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(int, status);
        QFETCH(QString, detail);
        const Answer answer = create(username.toStdString(), password.toStdString());
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.detail(), detail);
    }

    void createdAccountSignsIn()
    {
        const Answer created = create(" erin ", "ten blanks");
        QCOMPARE(created.status, 201);
        QCOMPARE(created.json["username"], "erin");
        QVERIFY(!m_peer->login("erin", "ten blanks").isEmpty());
    }

    void disableSignsOutUntilEnabled()
    {
        const qint64 bob = idOf(QStringLiteral("bob"));
        const QString token = m_peer->login("bob", "bob-pass-1234");
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/me"), token).status, 200);
        QCOMPARE(m_peer->get(userPath(bob), m_root).json["active_sessions"].get<qint64>() >= 1,
                 true);

        QCOMPARE(act(bob, {{"action", "disable"}}).status, 200);
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/me"), token).status, 401);
        const Answer refused = m_peer->post(QStringLiteral("/api/auth/login"),
                                            {{"username", "bob"}, {"password", "bob-pass-1234"}});
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.detail(), QStringLiteral("账号已停用"));
        const Json detail = m_peer->get(userPath(bob), m_root).json;
        QCOMPARE(detail["account"]["disabled"], true);
        QCOMPARE(detail["active_sessions"], 0);

        QCOMPARE(act(bob, {{"action", "enable"}}).status, 200);
        QVERIFY(!m_peer->login("bob", "bob-pass-1234").isEmpty());
    }

    void resetAndRevokeEndSessions()
    {
        const qint64 carol = idOf(QStringLiteral("carol"));
        const QString before = m_peer->login("carol", "carol-pass-12");
        QCOMPARE(act(carol, {{"action", "reset_password"}, {"password", "short"}}).status, 400);
        QCOMPARE(act(carol, {{"action", "reset_password"}, {"password", "carol-new-pass"}}).status,
                 200);
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/me"), before).status, 401);
        QVERIFY(m_peer->login("carol", "carol-pass-12").isEmpty());
        const QString after = m_peer->login("carol", "carol-new-pass");
        QVERIFY(!after.isEmpty());
        QCOMPARE(act(carol, {{"action", "revoke_sessions"}}).status, 200);
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/me"), after).status, 401);
        QCOMPARE(act(carol, {{"action", "explode"}}).status, 400);
    }

    void administratorsCanOnlyBeSignedOut()
    {
        const qint64 other = idOf(QStringLiteral("other"));
        const QString token = m_peer->login("other", "other-pass-12");
        for (const char *name : {"disable", "enable", "reset_password"}) {
            const Answer refused = act(other, {{"action", name}, {"password", "long enough!"}});
            QCOMPARE(refused.status, 403);
        }
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/me"), token).status, 200);
        QCOMPARE(act(other, {{"action", "revoke_sessions"}}).status, 200);
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/me"), token).status, 401);
    }

    void settingsKeepTheirVersion()
    {
        const qint64 bob = idOf(QStringLiteral("bob"));
        const Json settings {{"name", "小博"}, {"quietStart", 1440}, {"futureKey", {1, 2}}};
        const QString path = userPath(bob, QStringLiteral("/settings"));
        QCOMPARE(m_peer->post(path, {{"version", 0}, {"settings", settings}}, m_root).status, 200);
        QCOMPARE(m_peer->post(path, {{"version", 0}, {"settings", settings}}, m_root).status, 409);
        const Json preferences = m_peer->get(userPath(bob), m_root).json["preferences"];
        QCOMPARE(preferences["version"], 1);
        QCOMPARE(preferences["settings"], settings);
        const QString token = m_peer->login("bob", "bob-pass-1234");
        QCOMPARE(m_peer->get(QStringLiteral("/api/account/settings"), token).json["settings"],
                 settings);
    }

    void settingsOfTheWrongShapeAreRefused_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QString>("record");
        QTest::addColumn<int>("status");

        const QString longName = QString(25, QChar(0x5C91));
        for (const bool admin : {false, true}) {
            const char *route = admin ? "admin" : "user";
            const auto row = [&](const char *name, const QString &record, int status) {
                QTest::addRow("%s: %s", route, name) << admin << record << status;
            };
            row("text as a number", R"({"name":5})", 400);
            row("flag as text", R"({"dark":"true"})", 400);
            row("minutes as text", R"({"quietStart":"23:00"})", 400);
            row("minutes as a fraction", R"({"quietEnd":600.5})", 400);
            row("choice as null", R"({"gender":null})", 400);
            row("name past 24", QStringLiteral(R"({"name":"%1"})").arg(longName), 400);
            row("about past 300", QStringLiteral(R"({"about":"%1"})").arg(QString(301, u'a')), 400);
            row("at the limits",
                QStringLiteral(R"({"name":"%1","about":"%2","quietStart":1500,"futureKey":[1]})")
                    .arg(QString(24, QChar(0x5C91)), QString(300, u'a')),
                200);
        }
    }

    void settingsOfTheWrongShapeAreRefused()
    {
        QFETCH(bool, admin);
        QFETCH(QString, record);
        QFETCH(int, status);
        const QString token = m_peer->login("bob", "bob-pass-1234");
        const QString path = admin
            ? userPath(idOf(QStringLiteral("bob")), QStringLiteral("/settings"))
            : QStringLiteral("/api/account/settings");
        const Json before = m_peer->get(QStringLiteral("/api/account/settings"), token).json;
        const Json settings = Json::parse(record.toStdString());
        const Answer answer = m_peer->post(
            path, {{"version", before["version"]}, {"settings", settings}}, admin ? m_root : token);
        QCOMPARE(answer.status, status);
        const Json after = m_peer->get(QStringLiteral("/api/account/settings"), token).json;
        QCOMPARE(after["settings"], status == 200 ? settings : before["settings"]);
    }

    void tabsPageThroughSeededRecords()
    {
        const qint64 carol = idOf(QStringLiteral("carol"));
        Json tasks = Json::array();
        Json usage = Json::array();
        for (int i = 1; i <= 25; ++i) {
            tasks.push_back({{"title", "任务 " + std::to_string(i)}, {"enabled", true}});
            usage.push_back({{"category", "chat"}, {"input_tokens", 10}, {"output_tokens", i}});
        }
        usage.push_back({{"category", "chat"}, {"status", "failed"}});
        for (const auto &[kind, records] : {std::pair {"task", tasks},
                                            {"usage", usage},
                                            {"fact", Json {{{"content", "喜欢猫"}}}}}) {
            QCOMPARE(m_peer
                         ->post(QStringLiteral("/api/test/admin-records"),
                                {{"username", "carol"}, {"kind", kind}, {"records", records}})
                         .status,
                     200);
        }

        const Json first = m_peer->get(userPath(carol, QStringLiteral("/activity")), m_root).json;
        QCOMPARE(first["tasks"].size(), 20u);
        QCOMPARE(first["next_offset"], 20);
        const Json second
            = m_peer->get(userPath(carol, QStringLiteral("/activity?offset=20")), m_root).json;
        QCOMPARE(second["tasks"].size(), 5u);
        QVERIFY(second["next_offset"].is_null());
        QCOMPARE(second["tasks"][4]["title"], "任务 25");

        const std::string taskId = first["tasks"][0]["id"].get<std::string>();
        const QString schedule
            = userPath(carol, QStringLiteral("/schedules/") + QString::fromStdString(taskId));
        QCOMPARE(m_peer->post(schedule, {{"enabled", false}}, m_root).status, 200);
        QCOMPARE(m_peer->get(userPath(carol, QStringLiteral("/activity")), m_root)
                     .json["tasks"][0]["enabled"],
                 false);
        QCOMPARE(m_peer
                     ->post(userPath(carol, QStringLiteral("/schedules/none")),
                            {{"enabled", false}}, m_root)
                     .status,
                 404);

        const Json newest = m_peer->get(userPath(carol, QStringLiteral("/usage")), m_root).json;
        QCOMPARE(newest["requests"].size(), 20u);
        QCOMPARE(newest["requests"][0]["status"], "failed");
        const Json older = m_peer
                               ->get(userPath(carol,
                                              QStringLiteral("/usage?before_seq=%1")
                                                  .arg(newest["next_before_seq"].get<qint64>())),
                                     m_root)
                               .json;
        QCOMPARE(older["requests"].size(), 6u);
        QVERIFY(older["next_before_seq"].is_null());

        const Json detail = m_peer->get(userPath(carol), m_root).json;
        QCOMPARE(detail["usage"]["totals"],
                 (Json {{"requests", 26},
                        {"input_tokens", 250},
                        {"output_tokens", 325},
                        {"usage_unknown_requests", 1}}));
        QCOMPARE(detail["profile"]["profile"]["facts"][0]["content"], "喜欢猫");
        QCOMPARE(detail["timetable"]["enabled"], false);
    }

    void messagesAndFilesOfTheAccount()
    {
        const qint64 bob = idOf(QStringLiteral("bob"));
        const QString token = m_peer->login("bob", "bob-pass-1234");
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/test/seed-messages"),
                            {{"count", 60}, {"author", "user"}}, token)
                     .status,
                 200);
        const Json newest = m_peer->get(userPath(bob, QStringLiteral("/messages")), m_root).json;
        QCOMPARE(newest["has_more"], true);
        QCOMPARE(newest["messages"].size(), 50u);
        QVERIFY(newest["messages"][0]["created_at"].is_number());
        const qint64 firstSeq = newest["messages"][0]["seq"].get<qint64>();
        const Json older
            = m_peer
                  ->get(userPath(bob, QStringLiteral("/messages?before_seq=%1").arg(firstSeq)),
                        m_root)
                  .json;
        QCOMPARE(older["has_more"], false);
        QCOMPARE(older["messages"].size(), std::size_t(firstSeq - 1));

        const Answer uploaded = m_peer->upload(QStringLiteral("笔记.txt"), "hello", token);
        QCOMPARE(uploaded.status, 201);
        const Json files = m_peer->get(userPath(bob, QStringLiteral("/files")), m_root).json;
        QCOMPARE(files["files"].size(), 1u);
        QCOMPARE(files["files"][0]["filename"], "笔记.txt");
        QCOMPARE(files["files"][0]["size"], 5);
        const QString fileId = QString::fromStdString(files["files"][0]["id"].get<std::string>());
        const Answer ticket = m_peer->post(
            userPath(bob, QStringLiteral("/files/") + fileId + QStringLiteral("/ticket")),
            Json::object(), m_root);
        QCOMPARE(ticket.status, 200);
        const Answer download = m_peer->get(ticket.text("url"));
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, QByteArray("hello"));
        const Json summary
            = m_peer->get(QStringLiteral("/api/admin/users?q=bob"), m_root).json["users"][0];
        QCOMPARE(summary["message_count"], 60);
        QVERIFY(summary["last_active"].is_number());
    }

    void policyDrivesRegistrationBindingAndQuota()
    {
        const QString service = QStringLiteral("/api/admin/policy");
        const Json initial = policyOf(service);
        QCOMPARE(initial["settings"]["registration_enabled"], false);
        QCOMPARE(initial["email_ready"], false);
        QVERIFY(!initial.contains("updated_at"));
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/options")).json["registration_enabled"],
                 false);

        const Answer saved = savePolicy(service,
                                        {{"registration_enabled", true},
                                         {"campus_binding_required", false},
                                         {"daily_message_limit", 3}});
        QCOMPARE(saved.status, 200);
        QCOMPARE(saved.json["version"], initial["version"].get<qint64>() + 1);
        QCOMPARE(saved.json["updated_by"], "root");
        QVERIFY(saved.json["updated_at"].is_number());
        QCOMPARE(m_peer->get(QStringLiteral("/api/auth/options")).json["registration_enabled"],
                 true);
        // A stale version is refused.
        QCOMPARE(m_peer
                     ->post(service,
                            {{"version", initial["version"]}, {"settings", Json::object()}}, m_root)
                     .status,
                 409);

        const QString token = m_peer->login("erin", "ten blanks");
        const qint64 erin = idOf(QStringLiteral("erin"));
        const QString own = userPath(erin, QStringLiteral("/policy"));
        const Json inherited = policyOf(own);
        QVERIFY(inherited["settings"]["daily_message_limit"].is_null());
        QCOMPARE(inherited["effective"],
                 (Json {{"campus_binding_required", false}, {"daily_message_limit", 3}}));
        QCOMPARE(m_peer->get(QStringLiteral("/api/account/message-quota"), token).json["limit"], 3);

        QCOMPARE(savePolicy(own, {{"campus_binding_required", nullptr}, {"daily_message_limit", 1}})
                     .json["effective"]["daily_message_limit"],
                 1);
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/chat/messages"),
                            outgoing("e000000000000001", "一"), token)
                     .status,
                 201);
        const Answer refused = m_peer->post(QStringLiteral("/api/chat/messages"),
                                            outgoing("e000000000000002", "二"), token);
        QCOMPARE(refused.status, 429);
        QCOMPARE(refused.detail(), QStringLiteral("今日消息额度已用完，请明天再来。"));

        // An account's 0 is unlimited, whatever the whole service says.
        QCOMPARE(savePolicy(own, {{"campus_binding_required", nullptr}, {"daily_message_limit", 0}})
                     .status,
                 200);
        QVERIFY(m_peer->get(QStringLiteral("/api/account/message-quota"), token)
                    .json["limit"]
                    .is_null());
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/chat/messages"),
                            outgoing("e000000000000002", "二"), token)
                     .status,
                 201);

        // Binding required by the whole service holds for accounts that follow it.
        QCOMPARE(savePolicy(service,
                            {{"registration_enabled", false},
                             {"campus_binding_required", true},
                             {"daily_message_limit", 0}})
                     .status,
                 200);
        QCOMPARE(m_peer->get(QStringLiteral("/api/account/message-quota"), token)
                     .json["requires_binding"],
                 true);
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/chat/messages"),
                            outgoing("e000000000000003", "三"), token)
                     .status,
                 403);
        QCOMPARE(
            savePolicy(own, {{"campus_binding_required", false}, {"daily_message_limit", nullptr}})
                .json["effective"],
            (Json {{"campus_binding_required", false}, {"daily_message_limit", 0}}));
        QCOMPARE(m_peer
                     ->post(QStringLiteral("/api/chat/messages"),
                            outgoing("e000000000000003", "三"), token)
                     .status,
                 201);
        QCOMPARE(savePolicy(service, {{"daily_message_limit", 100001}}).status, 400);
        QCOMPARE(savePolicy(own, {{"daily_message_limit", -1}}).status, 400);
        QCOMPARE(savePolicy(service,
                            {{"registration_enabled", false},
                             {"campus_binding_required", false},
                             {"daily_message_limit", 0}})
                     .status,
                 200);
    }
};

QTEST_GUILESS_MAIN(DevServerAdminTest)
#include "devserver_admin_test.moc"
