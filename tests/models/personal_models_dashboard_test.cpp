/*
 * Runs a PersonalModels worker against two scripted servers, one that hands out jobs as the
 * service and one that answers as the model endpoint, and checks what it logs, when its token
 * limit stops it and what its connection test reports. A worker test puts an enabled record in the
 * secure store and offers a job before it calls initialize(). The worker then polls, asks the
 * endpoint and posts the result, and the arrival of that post is what the test waits for. The
 * data-driven parsing tests call TokenUsage, ModelJobLog, ModelProfile and tokenLimitOf directly
 * and need no worker.
 */
#include "await.h"
#include "memory_platform.h"
#include "model_test_support.h"
#include "models/personal_models.h"
#include "scripted_server.h"
#include "service/chat_client.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

const QString timeline = QStringLiteral("t1");
// Must turn up in the authorization header sent to the endpoint and must not turn up in the stored
// job log.
const QString key = QStringLiteral("sk-dashboard");

// The worker's clock, set by the test.
class SetClock : public FastModelPoll
{
public:
    // Local time, since the worker's day ends at local midnight. At 13:00 a test can move the
    // clock some hours forward and still be on the same day.
    QDateTime at = QDateTime(QDate(2027, 1, 3), QTime(13, 0));
    // Handed out as UTC, so whoever reads it has to convert to local time before taking the date.
    QDateTime now() const override { return at.toUTC(); }
};

// Builds on completion() so that answers with and without usage differ in that one member alone.
ScriptedReply answerWithUsage(const json &usage)
{
    json answer = json::parse(completion("the answer").body.toStdString());
    answer["usage"] = usage;
    return ScriptedReply {200, QByteArray::fromStdString(answer.dump())};
}

// Only the total is given, so the tokens counted for such an entry are exactly the number passed
// in.
ModelJobEntry entryAt(const QDateTime &at, const QString &profile, qint64 tokens)
{
    return ModelJobEntry {at,
                          profile,
                          QStringLiteral("m"),
                          10,
                          true,
                          200,
                          TokenUsage {std::nullopt, std::nullopt, tokens}};
}

} // namespace

// The worker's own record of its jobs, its daily token limit and the connection test, with the
// worker's clock in the test's hand, against a scripted service and a scripted endpoint.
class PersonalModelsDashboardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void usageIsReadTolerantly_data();
    void usageIsReadTolerantly();
    void everyJobIsLoggedWithoutItsTexts_data();
    void everyJobIsLoggedWithoutItsTexts();
    void logKeepsTheLastJobsAndTheDaysTally();
    void storedLogIsReadTolerantly_data();
    void storedLogIsReadTolerantly();
    void limitReachedMidDayPausesUntilMidnight();
    void limitIsReadTolerantly_data();
    void limitIsReadTolerantly();
    void typedLimit_data();
    void typedLimit();
    void connectionTest_data();
    void connectionTest();
    void signOutForgetsTheLog();

private:
    std::unique_ptr<PersonalModels> makeWorker();
    QString storageKey() const
    {
        return QStringLiteral("zhixiu.models.") + ChatClient::originOf(m_service->base())
            + QLatin1Char('.') + timeline;
    }
    // Has to match the key the worker builds for itself from origin and timeline. With a different
    // key the test would look at an empty string and would not notice a secret in the log.
    QString logKey() const
    {
        return QStringLiteral("zhixiu.modelJobs.") + ChatClient::originOf(m_service->base())
            + QLatin1Char('.') + timeline;
    }
    ModelProfile endpointProfile() const
    {
        return ModelProfile {m_endpoint->base().toString() + QStringLiteral("/v1"),
                             QStringLiteral("m1"), key, QStringLiteral("openai")};
    }
    // Writes the record straight into the memory store, so it must run before initialize(), which
    // is where the worker reads it.
    void storeEnabledRecord(std::optional<qint64> limit = std::nullopt);
    // Hands out one job at a time with the given id until its result comes.
    void offerJob(const std::string &id)
    {
        m_job = {{"id", id},
                 {"payload", {{"messages", {{{"role", "user"}, {"content", "the prompt"}}}}}},
                 {"claim", 1}};
    }

    // Replaced in init(), so that records, logs and preferences of one test are not found by the
    // next.
    MemoryPlatform m_device;
    // Shared with the worker: a test that assigns m_clock->at changes what the worker gets from
    // its next call of now().
    std::shared_ptr<SetClock> m_clock;
    std::unique_ptr<ScriptedServer> m_service;
    std::unique_ptr<ScriptedServer> m_endpoint;
    std::unique_ptr<ChatClient> m_client;
    // The job on offer, or null for none. The service script reads it at each request, so a test
    // can change it while the worker is polling.
    json m_job;
};

// Runs before each data row as well as before each plain test, so every row starts with fresh
// servers, a fresh device and no job. The client is built last because it needs the address of the
// service.
void PersonalModelsDashboardTest::init()
{
    m_device = MemoryPlatform();
    m_clock = std::make_shared<SetClock>();
    m_job = nullptr;
    m_service = std::make_unique<ScriptedServer>();
    m_service->script = [this](const ReceivedRequest &request) {
        // The same job is offered on every poll until its result arrives, so a worker that is
        // still busy with it sees the same id again.
        if (request.target == "/api/models/next")
            return ScriptedReply {
                200, QByteArray::fromStdString(json {{"job", m_job}, {"enabled", true}}.dump())};
        // Dropping the job here keeps the next poll from handing it out a second time, which would
        // add a second log entry.
        if (request.target.startsWith("/api/models/results/"))
            m_job = nullptr;
        return ScriptedReply {200, "{}"};
    };
    m_endpoint = std::make_unique<ScriptedServer>();
    // The default answer counts 12 tokens. Tests that need other bodies or a reply held back
    // replace this script before the worker starts.
    m_endpoint->script = [](const ReceivedRequest &) {
        return answerWithUsage(
            {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}});
    };
    m_client = std::make_unique<ChatClient>(m_device.random, m_service->base());
    m_client->restoreSignIn(QStringLiteral("token-1"));
}

// The worker is a local of the test and is gone by now. It was given the client as a bare pointer,
// so the client must not be reset any earlier than this.
void PersonalModelsDashboardTest::cleanup()
{
    m_client.reset();
    m_service.reset();
    m_endpoint.reset();
    drain();
}

std::unique_ptr<PersonalModels> PersonalModelsDashboardTest::makeWorker()
{
    return std::make_unique<PersonalModels>(m_client.get(), m_device.secureStore,
                                            m_device.preferences, m_device.random, m_clock);
}

// Stores the presets together with a "custom" profile that points at the scripted endpoint, and
// selects the latter. Without a limit the worker runs unrestricted; with one, the limit belongs to
// the custom profile alone.
void PersonalModelsDashboardTest::storeEnabledRecord(std::optional<qint64> limit)
{
    json profiles = json::object();
    for (const auto &[id, profile] : PersonalModels::presets())
        profiles[id.toStdString()] = profile.toJson();
    ModelProfile custom = endpointProfile();
    custom.dailyTokenLimit = limit;
    profiles["custom"] = custom.toJson();
    m_device.secureStore->values.insert(
        storageKey(),
        QString::fromStdString(
            json {{"enabled", true}, {"selected", "custom"}, {"profiles", profiles}}.dump()));
}

void PersonalModelsDashboardTest::usageIsReadTolerantly_data()
{
    QTest::addColumn<QString>("response");
    QTest::addColumn<qint64>("prompt");
    QTest::addColumn<qint64>("completion");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("counted");
    // Stands for an absent value in the rows, as a column cannot hold an optional here. The test
    // turns any negative number back into nullopt.
    const qint64 none = -1;
    // The total of 9 differs from 3 + 4 on purpose: counted() must take the reported total and not
    // the sum of the parts.
    QTest::newRow("all three")
        << R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":9}})" << qint64(3)
        << qint64(4) << qint64(9) << qint64(9);
    QTest::newRow("no total: the parts count")
        << R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})" << qint64(3) << qint64(4)
        << none << qint64(7);
    QTest::newRow("no usage") << R"({"choices":[]})" << none << none << none << qint64(0);
    QTest::newRow("usage not an object")
        << R"({"usage":[1,2,3]})" << none << none << none << qint64(0);
    QTest::newRow("wrong types")
        << R"({"usage":{"prompt_tokens":"3","completion_tokens":1.5,"total_tokens":null}})" << none
        << none << none << qint64(0);
    QTest::newRow("negative") << R"({"usage":{"prompt_tokens":-3,"total_tokens":-1}})" << none
                              << none << none << qint64(0);
    // The largest unsigned 64-bit number: valid JSON, but too big for qint64. It has to be read as
    // absent and not wrap round to -1.
    QTest::newRow("beyond 64 bits") << R"({"usage":{"total_tokens":18446744073709551615}})" << none
                                    << none << none << qint64(0);
    QTest::newRow("not an object")
        << R"([{"usage":{"total_tokens":1}}])" << none << none << none << qint64(0);
}

// Compares both the three fields as read and the number that goes into the day's tally, because a
// missing total leaves the field empty while counted() still adds up the parts.
void PersonalModelsDashboardTest::usageIsReadTolerantly()
{
    QFETCH(QString, response);
    QFETCH(qint64, prompt);
    QFETCH(qint64, completion);
    QFETCH(qint64, total);
    QFETCH(qint64, counted);
    const auto expected = [](qint64 value) {
        return value < 0 ? std::nullopt : std::optional<qint64>(value);
    };
    const TokenUsage usage = TokenUsage::of(json::parse(response.toStdString()));
    QCOMPARE(usage, (TokenUsage {expected(prompt), expected(completion), expected(total)}));
    QCOMPARE(usage.counted(), counted);
}

// Done and status are separate: an answer that is not JSON keeps its status 200 and is still not
// done, and a refused request with 401 is logged with the 4 tokens its body reports.
void PersonalModelsDashboardTest::everyJobIsLoggedWithoutItsTexts_data()
{
    QTest::addColumn<int>("endpointStatus");
    QTest::addColumn<QByteArray>("endpointBody");
    QTest::addColumn<bool>("done");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("total");
    const QByteArray echo = R"({"error":"bad key sk-dashboard","usage":{"total_tokens":4}})";
    QTest::newRow("answered") << 200 << answerWithUsage({{"total_tokens", 12}}).body << true << 200
                              << qint64(12);
    QTest::newRow("no usage") << 200 << completion("the answer").body << true << 200 << qint64(-1);
    QTest::newRow("refused, echoing the key") << 401 << echo << false << 401 << qint64(4);
    QTest::newRow("not JSON") << 200 << QByteArray("the answer") << false << 200 << qint64(-1);
}

// Takes one job through the worker for each kind of answer. The entry has to exist by the time the
// service has received the result, as the log is read right after that.
void PersonalModelsDashboardTest::everyJobIsLoggedWithoutItsTexts()
{
    QFETCH(int, endpointStatus);
    QFETCH(QByteArray, endpointBody);
    QFETCH(bool, done);
    QFETCH(int, status);
    QFETCH(qint64, total);
    m_endpoint->script = [&](const ReceivedRequest &) {
        return ScriptedReply {endpointStatus, endpointBody};
    };
    storeEnabledRecord();
    offerJob("j1");
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QTRY_COMPARE(countOf(m_service->received, "/api/models/results/j1"), 1);

    QVERIFY(worker->jobLog());
    QCOMPARE(worker->jobLog()->entries().size(), std::size_t(1));
    const ModelJobEntry &entry = worker->jobLog()->entries().front();
    QCOMPARE(entry.at, m_clock->at);
    QCOMPARE(entry.profile, QStringLiteral("custom"));
    QCOMPARE(entry.model, QStringLiteral("m1"));
    QCOMPARE(entry.done, done);
    QCOMPARE(entry.status, status);
    // A total of -1 in the row means that the entry must hold no total at all, which is not the
    // same as a total of 0.
    QCOMPARE(entry.usage.total, total < 0 ? std::nullopt : std::optional<qint64>(total));
    QCOMPARE(worker->jobLog()->jobsOn(m_clock->at.date()), qint64(1));

    const QString stored = m_device.preferences->string(logKey()).value_or(QString());
    // Shows that an entry really was written under this key. Otherwise the checks for absent texts
    // below would pass on an empty string.
    QVERIFY(stored.contains(QStringLiteral("\"m1\"")));
    for (const char *secret : {"sk-dashboard", "the prompt", "the answer"})
        QVERIFY2(!stored.contains(QLatin1String(secret)), secret);
}

// Adds 60 jobs of 10 tokens, one a second, with even numbers going to "custom" and odd ones to
// "tqu". The log is used without a worker, and its first instance is destroyed before the second
// reads the same preference.
void PersonalModelsDashboardTest::logKeepsTheLastJobsAndTheDaysTally()
{
    const QString key = QStringLiteral("zhixiu.modelJobs.x");
    const QDateTime morning(QDate(2027, 1, 3), QTime(8, 0));
    {
        ModelJobLog log(m_device.preferences, key);
        for (int i = 0; i < 60; ++i)
            log.add(entryAt(morning.addSecs(i),
                            i % 2 ? QStringLiteral("tqu") : QStringLiteral("custom"), 10));
    }
    // Read back as a later start of the program would.
    ModelJobLog log(m_device.preferences, key);
    // Entries are kept newest first. Job 59 is at the front and job 10 at the back, so the 50
    // latest are left and jobs 0 to 9 have gone.
    QCOMPARE(log.entries().size(), ModelJobLog::capacity);
    QCOMPARE(log.entries().front().at, morning.addSecs(59));
    QCOMPARE(log.entries().back().at, morning.addSecs(10));
    // The jobs that fell off the end still count for their day.
    QCOMPARE(log.jobsOn(morning.date()), qint64(60));
    QCOMPARE(log.tokensOn(morning.date()), qint64(600));
    // Half of the 60 jobs were for "tqu": 30 times 10 tokens. The tally is kept per profile, and
    // the call without a profile adds them all up.
    QCOMPARE(log.tokensOn(morning.date(), QStringLiteral("tqu")), qint64(300));
    QCOMPARE(log.tokensOn(morning.date().addDays(1)), qint64(0));

    // A job after midnight starts the next day's tally; the entries stay.
    const QDateTime next(QDate(2027, 1, 4), QTime(0, 0, 1));
    log.add(entryAt(next, QStringLiteral("tqu"), 7));
    QCOMPARE(log.jobsOn(next.date()), qint64(1));
    QCOMPARE(log.tokensOn(next.date(), QStringLiteral("tqu")), qint64(7));
    // Only one day's tally is held. Once the job of 4 January is added, asking for 3 January gives
    // 0, although entries of that day are still listed.
    QCOMPARE(log.tokensOn(morning.date()), qint64(0));
    QCOMPARE(log.entries().size(), ModelJobLog::capacity);
}

void PersonalModelsDashboardTest::storedLogIsReadTolerantly_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("entries");
    QTest::addColumn<qint64>("tokens");
    QTest::newRow("not JSON") << "[" << 0 << qint64(0);
    QTest::newRow("not an object") << R"([{"at":1,"profile":"tqu","model":"m"}])" << 0 << qint64(0);
    // Of the five entries, the first and the last are kept; the others have a text as time, no
    // time, or are no object. In the tally "tqu" counts 40 and the text under "custom" is passed
    // over.
    QTest::newRow("entries of every kind")
        << R"({"day":"2027-01-03","jobs":3,"tokens":{"tqu":40,"custom":"x"},"entries":[)"
           R"({"at":1798963200000,"profile":"tqu","model":"m","done":"yes","status":"200"},)"
           R"({"at":"soon","profile":"tqu","model":"m"},{"profile":"tqu","model":"m"},7,)"
           R"({"at":1798963200000,"profile":"custom","model":"m2","usage":{"total_tokens":3}}]})"
        << 2 << qint64(40);
    // Without a day the tokens cannot be assigned to a date, so the 40 are not counted.
    QTest::newRow("tally of no day") << R"({"jobs":3,"tokens":{"tqu":40}})" << 0 << qint64(0);
}

void PersonalModelsDashboardTest::storedLogIsReadTolerantly()
{
    QFETCH(QString, stored);
    QFETCH(int, entries);
    QFETCH(qint64, tokens);
    const QString key = QStringLiteral("zhixiu.modelJobs.x");
    m_device.preferences->setString(key, stored);
    const ModelJobLog log(m_device.preferences, key);
    QCOMPARE(int(log.entries().size()), entries);
    QCOMPARE(log.tokensOn(QDate(2027, 1, 3)), tokens);
    // Only one row keeps entries. Its first has a text for done and for status, which read as
    // false and 0 without costing the entry its place; its last has a proper usage.
    if (entries > 0) {
        QVERIFY(!log.entries().front().done);
        QCOMPARE(log.entries().front().status, 0);
        QCOMPARE(log.entries().back().usage.total, std::optional<qint64>(3));
    }
}

// Follows the tally through 60 (below the limit of 100), 120 (above it) and, on the new day, 0.
// Replies are held so that the test decides when each job ends and can move the clock while one is
// running.
void PersonalModelsDashboardTest::limitReachedMidDayPausesUntilMidnight()
{
    // Each answer reports 60 tokens; the limit of 100 is reached by the second job.
    m_endpoint->script = [](const ReceivedRequest &) {
        return ScriptedReply {.held = true};
    };
    storeEnabledRecord(100);
    offerJob("j1");
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QTRY_COMPARE(m_endpoint->heldCount(), 1);
    m_endpoint->release(answerWithUsage({{"total_tokens", 60}}));
    QTRY_COMPARE(countOf(m_service->received, "/api/models/results/j1"), 1);
    QVERIFY(!worker->limitReached());

    offerJob("j2");
    QTRY_COMPARE(m_endpoint->heldCount(), 1);
    // Still the same day, one hour on, so the second 60 tokens are added to the first.
    m_clock->at = m_clock->at.addSecs(3600);
    // The job that crosses the limit finishes and is delivered.
    m_endpoint->release(answerWithUsage({{"total_tokens", 60}}));
    QTRY_COMPARE(countOf(m_service->received, "/api/models/results/j2"), 1);
    QTRY_COMPARE(worker->status(), QStringLiteral("今日已达到 token 上限，明天自动恢复"));
    QVERIFY(worker->limitReached());

    // No job is taken until local midnight, whatever the service holds.
    offerJob("j3");
    QSignalSpy passes(worker.get(), &PersonalModels::changed);
    // The changed signal is taken as the sign that the worker has made a pass. Two passes let a
    // request that was already under way arrive before the number of requests is noted.
    QTRY_VERIFY(passes.count() >= 2);
    const int asked = countOf(m_service->received, "/api/models/next");
    // The last second of the day: three more passes must bring no further request for a job and
    // nothing to the endpoint.
    m_clock->at = QDateTime(QDate(2027, 1, 3), QTime(23, 59, 59));
    passes.clear();
    QTRY_VERIFY(passes.count() >= 3);
    QCOMPARE(countOf(m_service->received, "/api/models/next"), asked);
    QCOMPARE(m_endpoint->received.size(), 2);
    QCOMPARE(worker->status(), QStringLiteral("今日已达到 token 上限，明天自动恢复"));

    // Midnight itself already belongs to the new day, whose tally is empty. The worker resumes by
    // itself on a later pass and takes j3, which had been on offer all along.
    m_clock->at = QDateTime(QDate(2027, 1, 4), QTime(0, 0));
    QVERIFY(!worker->limitReached());
    QTRY_COMPARE(m_endpoint->heldCount(), 1);
    QCOMPARE(m_endpoint->received.size(), 3);
    QTRY_COMPARE(worker->status(), QStringLiteral("正在请求模型"));
}

void PersonalModelsDashboardTest::limitIsReadTolerantly_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<qint64>("read");
    const qint64 none = -1;
    QTest::newRow("absent") << "" << none;
    // Each fragment begins with a comma because it is inserted right after the model member. The
    // empty one leaves the member out.
    QTest::newRow("whole number") << R"(,"daily_token_limit":5000)" << qint64(5000);
    QTest::newRow("zero") << R"(,"daily_token_limit":0)" << none;
    QTest::newRow("negative") << R"(,"daily_token_limit":-5)" << none;
    QTest::newRow("text") << R"(,"daily_token_limit":"5000")" << none;
    QTest::newRow("fraction") << R"(,"daily_token_limit":50.5)" << none;
}

void PersonalModelsDashboardTest::limitIsReadTolerantly()
{
    QFETCH(QString, limit);
    QFETCH(qint64, read);
    const std::optional<ModelProfile> profile = ModelProfile::fromJson(
        json::parse(QStringLiteral(R"({"base":"https://a.example/v1","model":"m"%1})")
                        .arg(limit)
                        .toStdString()));
    // A limit that cannot be used costs only the limit; the profile itself must still be read.
    QVERIFY(profile);
    QCOMPARE(profile->dailyTokenLimit, read < 0 ? std::nullopt : std::optional<qint64>(read));
    // What is written reads back the same.
    QCOMPARE(ModelProfile::fromJson(json::parse(profile->toJson().dump())), profile);
}

void PersonalModelsDashboardTest::typedLimit_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qint64>("limit");
    const qint64 none = -1;
    // Sets input that must be refused apart from blank input, which is accepted and means no
    // limit.
    const qint64 refused = -2;
    QTest::newRow("blank") << "  " << none;
    QTest::newRow("whole number") << " 20000 " << qint64(20000);
    QTest::newRow("zero") << "0" << refused;
    QTest::newRow("sign") << "+5" << refused;
    QTest::newRow("negative") << "-5" << refused;
    QTest::newRow("fraction") << "1.5" << refused;
    QTest::newRow("group separator") << "20,000" << refused;
    QTest::newRow("other numerals") << "２０" << refused;
    QTest::newRow("beyond 64 bits") << "99999999999999999999" << refused;
}

// tokenLimitOf() either returns a value or throws FormatError, and each row allows just one of the
// two. The check in the try part fails when refused input is accepted, the one in the catch part
// when good input is refused.
void PersonalModelsDashboardTest::typedLimit()
{
    QFETCH(QString, typed);
    QFETCH(qint64, limit);
    try {
        const std::optional<qint64> read = tokenLimitOf(typed);
        QVERIFY2(limit != -2, "accepted");
        QCOMPARE(read, limit < 0 ? std::nullopt : std::optional<qint64>(limit));
    } catch (const FormatError &error) {
        QCOMPARE(limit, qint64(-2));
        QCOMPARE(error.text(), QStringLiteral("每日 token 上限请填写正整数"));
    }
}

void PersonalModelsDashboardTest::connectionTest_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("200") << 200 << "^连接正常，用时 \\d+ 毫秒$";
    QTest::newRow("401") << 401 << "^密钥无效$";
    QTest::newRow("403") << 403 << "^密钥无效$";
    QTest::newRow("404") << 404 << "^找不到模型$";
    // A 307 asks the client to repeat the same POST at the new address, so following it would take
    // the authorization header along.
    QTest::newRow("500") << 500 << "^接口返回状态 500$";
    // The key stays with the address it was meant for.
    QTest::newRow("redirect") << 307 << "^无法连接$";
    QTest::newRow("no answer") << 0 << "^无法连接$";
}

// Calls testConnection() with a network manager of its own and no worker. It must reach neither
// the service nor the address in the location header.
void PersonalModelsDashboardTest::connectionTest()
{
    QFETCH(int, status);
    QFETCH(QString, outcome);
    ScriptedServer elsewhere;
    m_endpoint->script = [&](const ReceivedRequest &) {
        return ScriptedReply {status,
                              "{}",
                              "application/json",
                              false,
                              false,
                              false,
                              elsewhere.base().toEncoded() + "/v1/chat/completions"};
    };
    ModelProfile profile = endpointProfile();
    if (status == 0) {
        // The address is read before the server is destroyed, so the profile then points at a port
        // where nobody listens any more.
        const QUrl gone = m_endpoint->base();
        m_endpoint.reset();
        profile.base = gone.toString() + QStringLiteral("/v1");
    }
    QNetworkAccessManager http;
    const QString shown = await(PersonalModels::testConnection(&http, profile));
    QVERIFY2(QRegularExpression(outcome).match(shown).hasMatch(), qPrintable(shown));
    QVERIFY(elsewhere.received.isEmpty());
    QVERIFY(m_service->received.isEmpty());
    if (status == 0)
        return;
    QCOMPARE(m_endpoint->received.size(), 1);
    const ReceivedRequest &sent = m_endpoint->received.front();
    QCOMPARE(sent.target, QByteArray("/v1/chat/completions"));
    QCOMPARE(sent.headers.value("authorization"), QByteArray("Bearer sk-dashboard"));
    const json body = json::parse(sent.body.toStdString());
    QVERIFY(body.at("model") == "m1");
    // The test request asks for a single token, so trying a connection costs next to nothing.
    QVERIFY(body.at("max_tokens") == 1);
    QCOMPARE(body.at("messages").size(), std::size_t(1));
    QVERIFY(body.at("messages").at(0).at("role") == "user");
}

// Waits for the result first, so that there is a log to forget. clear() must remove the stored
// preference as well as the log in memory, after which jobLog() is null.
void PersonalModelsDashboardTest::signOutForgetsTheLog()
{
    storeEnabledRecord();
    offerJob("j1");
    auto worker = makeWorker();
    await(worker->initialize(timeline));
    QTRY_COMPARE(countOf(m_service->received, "/api/models/results/j1"), 1);
    QVERIFY(m_device.preferences->contains(logKey()));
    await(worker->clear());
    QVERIFY(!m_device.preferences->contains(logKey()));
    QVERIFY(!worker->jobLog());
}

// Runs under a QCoreApplication: the worker needs an event loop but no screen.
QTEST_GUILESS_MAIN(PersonalModelsDashboardTest)
#include "personal_models_dashboard_test.moc"
