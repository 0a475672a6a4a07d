/*
 * Tests the diagnostics recorder against a loopback server, from its start request to the uploads
 * it posts. Each test gets a new server, network manager and recorder; the script answers GET
 * requests with one member and other requests with another, and tests swap these between flushes.
 * What the recorder did is judged mostly from the POST bodies the server logged. A successful
 * start records a "client_started" entry by itself, so the first batch holds one entry more than
 * the test recorded.
 */
#include "memory_platform.h"
#include "platform/system_services.h"
#include "scripted_server.h"
#include "service/beta_diagnostics.h"
#include "service/detached_task.h"
#include "service_test_support.h"
#include "version/version.h"

#include <QCoroTimer>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTest>

#include <set>

using namespace zhixiu;
using namespace zhixiu::testing;

namespace {

// Lets the test see that the detached work has run, as it has no task left to wait on.
bool workFailed = false;

// Sleeping first makes the exception come out of a later turn of the event loop, not out of the
// call itself.
QCoro::Task<void> failingWork()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    workFailed = true;
    throw MessageError(QStringLiteral("不会被看到"));
}

} // namespace

class BetaDiagnosticsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void summary_data();
    void summary();
    void diagnosticId();
    void startNeedsEnabledAnswer_data();
    void startNeedsEnabledAnswer();
    void entriesCarryPlatformAndBuild();
    void bufferKeepsNewestThousand();
    void notAcceptedKeepsEverything();
    void entriesRecordedDuringUploadSurvive();
    void uploadAnswers_data();
    void uploadAnswers();
    void flushesOnTimer();
    void lifecycleChangeRecordsAndFlushes();
    void errorHooksRecordThroughCurrent();

private:
    // Uploads seen by the server, as their "events" lists.
    QList<json> uploads() const;
    void startRecorder();

    // The recorder is given a raw pointer to the network manager, so the manager has to outlive
    // it. Declared in this order, the members are also destroyed recorder first.
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_http;
    std::unique_ptr<BetaDiagnostics> m_recorder;
    QByteArray m_diagnosticsAnswer;
    ScriptedReply m_uploadReply;
};

// As long as appVersion differs from this value, entriesCarryPlatformAndBuild fails if the build
// is taken from the application object.
void BetaDiagnosticsTest::initTestCase()
{
    // The build reported is the version itself, whatever the process calls itself.
    QCoreApplication::setApplicationVersion(QStringLiteral("7.7.7+1"));
}

void BetaDiagnosticsTest::init()
{
    m_server = std::make_unique<ScriptedServer>();
    m_diagnosticsAnswer = R"({"enabled":true,"session":"s-1"})";
    m_uploadReply = {200, R"({"enabled":true,"session":"s-1","accepted":true})"};
    // The lambda reads the members afresh for each request, so a test can change an answer after
    // start() without replacing the script.
    m_server->script = [this](const ReceivedRequest &request) {
        return request.method == "GET" ? ScriptedReply {200, m_diagnosticsAnswer} : m_uploadReply;
    };
    m_http = std::make_unique<QNetworkAccessManager>();
    m_recorder = std::make_unique<BetaDiagnostics>(
        m_http.get(), m_server->base(),
        [] {
            // Tests look for this header on both the start request and the upload.
            return HeaderMap {{QStringLiteral("Authorization"), QStringLiteral("Bearer t")}};
        },
        std::make_shared<platform::SystemRandom>());
}

// Taken down in order of use: the recorder first, then the manager it sends through, then the
// server at the other end.
void BetaDiagnosticsTest::cleanup()
{
    m_recorder.reset();
    m_http.reset();
    m_server.reset();
}

// One list per POST in order of arrival. Uploads the server refused are included, because requests
// are logged before they are answered.
QList<json> BetaDiagnosticsTest::uploads() const
{
    QList<json> out;
    for (const ReceivedRequest &request : m_server->received)
        if (request.method == "POST")
            out << json::parse(request.body.toStdString())["events"];
    return out;
}

// A failed QCOMPARE returns from this helper only: the test is marked as failed, but its remaining
// lines still run.
void BetaDiagnosticsTest::startRecorder()
{
    QCoro::waitFor(m_recorder->start());
    QCOMPARE(BetaDiagnostics::current(), m_recorder.get());
}

// Lists are reduced to their length, so kbList with two items gives kb_count 2. An empty list
// still gives a count of 0, while a missing one gives no key.
void BetaDiagnosticsTest::summary_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("keeps numbers, flags and counts only")
        << QByteArray(R"({"password":"secret","year":2024,"enabled":true,"kbList":[1,2]})")
        << QByteArray(R"({"year":2024,"enabled":true,"kb_count":2})");
    // A value that is not an object has nothing to keep and gives an empty summary, not an error.
    QTest::newRow("a list") << QByteArray("[1,2]") << QByteArray("{}");
    QTest::newRow("a text") << QByteArray(R"("abc")") << QByteArray("{}");
    QTest::newRow("every kept key")
        << QByteArray(R"({"semester":1.5,"version":3,"full":false,"sjkList":[],
                      "records":[{},{},{}],"name":"x"})")
        << QByteArray(
               R"({"semester":1.5,"version":3,"full":false,"sjk_count":0,"record_count":3})");
    // A kept key also needs the right type: a year as text, a flag as the number 1 and a list
    // given as an object are all left out.
    QTest::newRow("wrong types left out")
        << QByteArray(R"({"year":"2024","enabled":"yes","full":1,"kbList":{"a":1},"records":"3"})")
        << QByteArray("{}");
}

void BetaDiagnosticsTest::summary()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);
    QVERIFY(sameJson(diagnosticSummary(json::parse(value.toStdString())),
                     json::parse(expected.toStdString())));
}

void BetaDiagnosticsTest::diagnosticId()
{
    CountingRandom random;
    // Eight bytes counting up from 0xa0 must come out as sixteen lower-case hex digits, in the
    // order drawn.
    random.next = 0xa0;
    QCOMPARE(zhixiu::diagnosticId(random), QStringLiteral("a0a1a2a3a4a5a6a7"));
}

void BetaDiagnosticsTest::startNeedsEnabledAnswer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("started");
    QTest::newRow("enabled") << 200 << QByteArray(R"({"enabled":true,"session":"s-1"})") << true;
    QTest::newRow("disabled") << 200 << QByteArray(R"({"enabled":false,"session":"s-1"})") << false;
    // The flag has to be a real boolean; the text "true" does not start the recorder.
    QTest::newRow("enabled as text")
        << 200 << QByteArray(R"({"enabled":"true","session":"s"})") << false;
    QTest::newRow("no session") << 200 << QByteArray(R"({"enabled":true})") << false;
    // The body alone would be good enough here, so this row shows that the status counts too.
    QTest::newRow("refused") << 403 << QByteArray(R"({"enabled":true,"session":"s-1"})") << false;
}

void BetaDiagnosticsTest::startNeedsEnabledAnswer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, started);
    // The lambda refers to locals of this function, so its requests have to be served before the
    // function returns.
    m_server->script = [&](const ReceivedRequest &request) {
        return request.method == "GET" ? ScriptedReply {status, answer} : m_uploadReply;
    };

    // Recorded too early and expected to vanish: even after a good start the batch opens with
    // "client_started", not with this entry.
    m_recorder->record({{"event", "before_start"}});
    QCoro::waitFor(m_recorder->start());
    m_recorder->record({{"event", "after_start"}});
    QCoro::waitFor(m_recorder->flush());

    // Using value(0) gives an empty request if nothing arrived, so the check fails instead of
    // reading past the end.
    QCOMPARE(m_server->received.value(0).headers.value("authorization"), QByteArray("Bearer t"));
    const QList<json> sent = uploads();
    // Without a start, the flush above must not post anything, not even an empty batch.
    QCOMPARE(sent.size(), started ? 1 : 0);
    if (started) {
        QCOMPARE(sent[0].size(), std::size_t(2));
        QVERIFY(sent[0][0]["data"]["event"] == "client_started");
        QVERIFY(sent[0][1]["data"]["event"] == "after_start");
    }
}

void BetaDiagnosticsTest::entriesCarryPlatformAndBuild()
{
    startRecorder();
    // Seconds with a fraction, the same unit as the "at" of an entry; the check below allows five
    // seconds either way.
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    m_recorder->record({{"event", "x"}, {"n", 1}});
    QCoro::waitFor(m_recorder->flush());

    const ReceivedRequest post = m_server->received.last();
    QCOMPARE(post.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(post.headers.value("authorization"), QByteArray("Bearer t"));
    const json body = json::parse(post.body.toStdString());
    QVERIFY(body["session"] == "s-1");
    // Index 0 is "client_started"; the entry recorded here follows it.
    const json entry = body["events"][1];
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$"))
                .match(QString::fromStdString(entry["id"].get<std::string>()))
                .hasMatch());
    QVERIFY(entry["at"].is_number_float());
    QVERIFY(std::abs(entry["at"].get<double>() - before) < 5);
    // The whole object is compared, so the recorder may add platform and build to the caller's
    // members but nothing else.
    json expected = json::parse(R"({"event":"x","n":1,"platform":"windows"})");
    expected["build"] = zhixiu::appVersion;
    QVERIFY(sameJson(entry["data"], expected));
}

void BetaDiagnosticsTest::bufferKeepsNewestThousand()
{
    startRecorder();
    // With "client_started" these are 1001 entries: the oldest goes.
    for (int i = 0; i < 1000; ++i)
        m_recorder->record({{"event", "n"}, {"n", i}});

    // The 1000 entries left go out 100 at a time in ten uploads. The eleventh flush finds an empty
    // buffer and sends nothing, which is why ten are expected below.
    for (int i = 0; i < 11; ++i)
        QCoro::waitFor(m_recorder->flush());

    const QList<json> sent = uploads();
    QCOMPARE(sent.size(), 10);
    // The one lost entry is reported on the first entry that is sent, and the next batch does not
    // report it again.
    QVERIFY(sent[0][0]["data"]["dropped"] == 1);
    QVERIFY(!sent[1][0]["data"].contains("dropped"));
    std::set<int> numbers;
    std::set<std::string> ids;
    for (const json &batch : sent) {
        QCOMPARE(batch.size(), std::size_t(100));
        for (const json &entry : batch) {
            // Reading "n" from each entry also shows that "client_started" was the one lost, since
            // it was recorded without that member.
            numbers.insert(entry["data"]["n"].get<int>());
            ids.insert(entry["id"].get<std::string>());
        }
    }
    QCOMPARE(numbers.size(), std::size_t(1000));
    QCOMPARE(ids.size(), std::size_t(1000));
}

// A 200 reply is not enough to clear the buffer; the answer must also say accepted. The second
// flush therefore repeats the batch, and the third has nothing left to send.
void BetaDiagnosticsTest::notAcceptedKeepsEverything()
{
    startRecorder();
    m_uploadReply = {200, R"({"enabled":true,"session":"s-1","accepted":false})"};
    QCoro::waitFor(m_recorder->flush());
    m_uploadReply = {200, R"({"enabled":true,"session":"s-1","accepted":true})"};
    QCoro::waitFor(m_recorder->flush());
    QCoro::waitFor(m_recorder->flush());

    const QList<json> sent = uploads();
    QCOMPARE(sent.size(), 2);
    // Equal down to id and time, so a repeat sends the stored entries again and does not build new
    // ones.
    QVERIFY(sent[1] == sent[0]);
}

void BetaDiagnosticsTest::entriesRecordedDuringUploadSurvive()
{
    startRecorder();
    m_uploadReply.held = true;
    // The task starts running when called, so the upload is under way before anything waits on it.
    QCoro::Task<void> flushing = m_recorder->flush();
    QTRY_COMPARE(m_server->heldCount(), 1);
    m_recorder->record({{"event", "late"}});
    QCoro::waitFor(m_recorder->flush()); // one upload at a time: nothing new is sent
    // The acceptance covers only what was in the held upload; "late" was recorded after that and
    // must stay in the buffer.
    m_server->release({200, R"({"enabled":true,"session":"s-1","accepted":true})"});
    QCoro::waitFor(flushing);
    // Must be switched off before the next flush, whose upload would otherwise be held and keep
    // waitFor() from returning.
    m_uploadReply.held = false;
    QCoro::waitFor(m_recorder->flush());

    const QList<json> sent = uploads();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[1].size(), std::size_t(1));
    QVERIFY(sent[1][0]["data"]["event"] == "late");
}

// Refusals, a disabled answer and a foreign session close the recorder for good; a server error or
// an unreadable body leaves it open with its entries kept.
void BetaDiagnosticsTest::uploadAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closes");
    QTest::newRow("401") << 401 << QByteArray() << true;
    QTest::newRow("403") << 403 << QByteArray() << true;
    QTest::newRow("disabled") << 200
                              << QByteArray(R"({"enabled":false,"session":"s-1","accepted":true})")
                              << true;
    // The upload counts as accepted, yet a session other than the s-1 given at the start is enough
    // to close.
    QTest::newRow("other session")
        << 200 << QByteArray(R"({"enabled":true,"session":"s-2","accepted":true})") << true;
    QTest::newRow("500 keeps") << 500 << QByteArray() << false;
    QTest::newRow("undecodable keeps") << 200 << QByteArray("<html>") << false;
}

void BetaDiagnosticsTest::uploadAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, closes);
    startRecorder();
    m_uploadReply = {status, answer};
    QCoro::waitFor(m_recorder->flush());
    // From here the server would accept again, so a missing second upload can only come from the
    // recorder having closed.
    m_uploadReply = {200, R"({"enabled":true,"session":"s-1","accepted":true})"};
    m_recorder->record({{"event", "next"}});
    QCoro::waitFor(m_recorder->flush());

    QCOMPARE(m_recorder->closed(), closes);
    QCOMPARE(BetaDiagnostics::current() == nullptr, closes);
    const QList<json> sent = uploads();
    QCOMPARE(sent.size(), closes ? 1 : 2);
    if (!closes) {
        // The kept "client_started" goes first with its old id, followed by "next": two entries in
        // the second upload.
        QCOMPARE(sent[1].size(), std::size_t(2));
        QVERIFY(sent[1][0] == sent[0][0]);
    }
}

// The interval is set before the start, and no flush is called by hand. Once "client_started" is
// accepted the buffer is empty, so later ticks add no upload and the count stays at one.
void BetaDiagnosticsTest::flushesOnTimer()
{
    m_recorder->setFlushInterval(std::chrono::milliseconds(20));
    startRecorder();
    QTRY_COMPARE(uploads().size(), 1);
}

void BetaDiagnosticsTest::lifecycleChangeRecordsAndFlushes()
{
    startRecorder();
    // Raises the application's signal by hand, so the window system is not involved. The upload
    // has to follow without a call to flush().
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
    QTRY_COMPARE(uploads().size(), 1);
    QVERIFY(uploads()[0].back()["data"]["event"] == "lifecycle");
    QVERIFY(uploads()[0].back()["data"]["stage"] == "hidden");
}

void BetaDiagnosticsTest::errorHooksRecordThroughCurrent()
{
    startRecorder();
    // Has to come before the message it announces; the test also fails if that message never
    // appears.
    QTest::ignoreMessage(QtCriticalMsg, "toolkit trouble");
    qCritical("toolkit trouble");
    runDetached(failingWork());
    // Keeps the event loop running until the detached work has passed its sleep; flushing sooner
    // could miss its entry.
    QTRY_VERIFY(workFailed);
    QCoro::waitFor(m_recorder->flush());

    // With no upload this is a null value of size 0, so the size check below stops the test before
    // any indexing.
    const json batch = uploads().value(0);
    QCOMPARE(batch.size(), std::size_t(3));
    QVERIFY(batch[1]["data"]["event"] == "ui_error");
    QVERIFY(batch[1]["data"]["error_type"] == "qt_critical");
    // Only the kind of error may leave the machine: the message text must not appear anywhere in
    // the batch.
    QCOMPARE(batch.dump().find("toolkit trouble"), std::string::npos);
    QVERIFY(batch[2]["data"]["event"] == "unhandled_error");
    QVERIFY(batch[2]["data"]["error_type"] == "MessageError");
}

// Creates the application object that the lifecycle test reaches through qGuiApp, then runs the
// slots.
QTEST_MAIN(BetaDiagnosticsTest)
#include "tst_beta_diagnostics.moc"
