// How long a model job takes from the service's announcement to its result arriving at the
// service, through the personal model worker and through a bare client that makes the same
// requests (next job, the endpoint call, the result post) on loopback. See README.md.

#include "models/personal_models.h"
#include "platform/desktop_services.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "platform/system_services.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/http_exchange.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

using json = nlohmann::ordered_json;
using namespace zhixiu;

namespace {

constexpr int rounds = 60;
const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pass-1");

// Holds values for the life of the process only. The coroutines finish without suspending, and an
// absent key reads as nullopt, which keeps it distinct from a stored empty string.
class MemoryStore : public platform::SecureStore
{
public:
    QHash<QString, QString> values;
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_return values.contains(key) ? std::optional<QString>(values.value(key)) : std::nullopt;
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        values.remove(key);
        co_return;
    }
};

// Remembers nothing: writes report success, yet later reads still find no value, so the worker
// starts from its defaults and any setting it saves here is dropped.
class MemoryPreferences : public platform::Preferences
{
public:
    bool contains(const QString &) const override { return false; }
    std::optional<QString> string(const QString &) const override { return std::nullopt; }
    std::optional<bool> boolean(const QString &) const override { return std::nullopt; }
    std::optional<qint64> integer(const QString &) const override { return std::nullopt; }
    bool setString(const QString &, const QString &) override { return true; }
    bool setBoolean(const QString &, bool) override { return true; }
    bool setInteger(const QString &, qint64) override { return true; }
    bool remove(const QString &) override { return true; }
    QStringList keys(const QString &) const override { return {}; }
};

// Only the polls the benchmark starts: the announcement is the start of each round.
class NoPollTimer : public ChatTimers
{
public:
    std::chrono::milliseconds scaled(ChatTimer which, std::chrono::milliseconds nominal) override
    {
        // A day is far longer than the benchmark runs, so the timed poll does not fire between
        // rounds. Other timers keep their nominal length.
        return which == ChatTimer::ModelPoll ? std::chrono::hours(24) : nominal;
    }
};

// A loopback chat-completions endpoint with a fixed short answer.
class Endpoint : public QObject
{
public:
    Endpoint()
    {
        // No port is given, so the system picks a free one; base() reads it back. The path and the
        // key of a request are not checked, so any complete request gets the same answer.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // The socket frees itself once the peer hangs up. It is also the context of the
                // readyRead connection, which therefore ends with it.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { answer(socket); });
            }
        });
    }
    QString base() const
    {
        return QStringLiteral("http://127.0.0.1:%1/v1").arg(m_server.serverPort());
    }

private:
    static void answer(QTcpSocket *socket)
    {
        QByteArray &buffer = pending(socket);
        // A request may arrive in several pieces, so bytes are gathered per socket until the
        // headers and the whole body are there.
        buffer += socket->readAll();
        const qsizetype head = buffer.indexOf("\r\n\r\n");
        if (head < 0)
            return;
        // Header names are case-insensitive, hence the lower-case copy; it has the same length, so
        // offsets found in it fit the original. The name with its colon is 15 characters long:
        // "Content-Length: 42" leaves " 42", which trims to 42. Without the header the body counts
        // as empty.
        const qsizetype at = buffer.toLower().indexOf("content-length:");
        const qsizetype length = at < 0
            ? 0
            : buffer.mid(at + 15, buffer.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        // The 4 is the blank line that ends the headers. With head at 100 and a length of 42, the
        // request is complete at 146 bytes.
        if (buffer.size() < head + 4 + length)
            return;
        // The connection stays open after the answer, so the buffer has to start empty for the
        // next request on it.
        buffer.clear();
        const QByteArray body
            = R"({"id":"b","object":"chat.completion","choices":[{"index":0,)"
              R"("message":{"role":"assistant","content":"好的"},"finish_reason":"stop"}]})";
        // The length is in bytes, not characters: the two Chinese characters of the answer count
        // as six.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    static QByteArray &pending(QTcpSocket *socket)
    {
        static QHash<QTcpSocket *, QByteArray> buffers;
        QObject::connect(socket, &QObject::destroyed, [socket] { buffers.remove(socket); });
        return buffers[socket];
    }

    QTcpServer m_server;
};

// Lets main, which is no coroutine, wait for a task while sockets and timers go on being served. T
// cannot be void, since the result is kept in an optional; awaitVoid wraps such tasks. An
// exception inside the task is carried out and rethrown to the caller.
template<typename T> T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr failure;
    // The coroutine uses the captures stored in this lambda object, so it needs a name that
    // outlives the run.
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            result = co_await task;
        } catch (...) {
            failure = std::current_exception();
        }
        loop.quit();
    };
    auto running = runner();
    // A task may finish before the loop starts, and quit() on a loop that is not running has no
    // effect; entering it then would wait forever.
    if (!result && !failure)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

QCoro::Task<bool> awaitVoid(QCoro::Task<void> task)
{
    co_await task;
    co_return true;
}

// Takes a copy to sort and needs at least one value. For an even count it returns the upper of the
// two middle ones: with 60 rounds, index 30.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The same three requests, one after another, with nothing around them.
QCoro::Task<bool> bareRound(ChatClient &client, QString endpoint, QString key)
{
    QCoro::Task<json> asking
        = client.request(QStringLiteral("/api/models/next"), json {{"device", "bare"}});
    const json next = co_await asking;
    const json job = next.at("job");
    // Its own manager for the call, dropped afterwards, as the worker does.
    auto *http = new QNetworkAccessManager;
    QNetworkRequest request {QUrl(endpoint + QStringLiteral("/chat/completions"))};
    applyHeaders(request,
                 {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + key},
                  {QStringLiteral("Content-Type"), QStringLiteral("application/json")}});
    json body = job.at("payload");
    // The job asks for streaming, but the endpoint answers with one whole JSON document, which is
    // parsed as such below.
    body["stream"] = false;
    const QByteArray payload = encodeJson(body);
    const QByteArray verb = QByteArrayLiteral("POST");
    QCoro::Task<HttpResponse> calling
        = exchange(http, request, verb, payload, std::chrono::seconds(30));
    const HttpResponse answer = co_await calling;
    http->deleteLater();
    const json result = {{"device", "bare"},
                         {"claim", job.at("claim")},
                         {"status", answer.status},
                         {"response", json::parse(answer.body.toStdString())}};
    QCoro::Task<json> posting = client.request(
        QStringLiteral("/api/models/results/") + QString::fromStdString(job.at("id")), result);
    co_await posting;
    co_return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QProcess server;
    server.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/zhixiu-devserver"));
    server.setArguments({QStringLiteral("--memory"), QStringLiteral("--port"), QStringLiteral("0"),
                         QStringLiteral("--test-control"), QStringLiteral("--no-companion"),
                         QStringLiteral("--users"), QStringLiteral("-")});
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    // The account goes in as one "name:password" line on standard input; closing the channel marks
    // the end of the list.
    server.write((user + QLatin1Char(':') + password + QLatin1Char('\n')).toUtf8());
    server.closeWriteChannel();
    // Waits up to 10 seconds for the first output. On the early return the QProcess destructor
    // kills the child if it is still running.
    if (!server.waitForReadyRead(10000)) {
        std::fputs("model_job_bench: the devserver did not start\n", stderr);
        return 1;
    }
    // The service's address is taken from its first line of output, after the first two
    // space-separated words.
    const QUrl origin(QString::fromUtf8(server.readLine()).trimmed().section(QLatin1Char(' '), 2));
    auto random = std::make_shared<platform::SystemRandom>();
    Endpoint endpoint;
    const QString key = QStringLiteral("sk-bench");

    ChatClient control(random, origin);
    run(awaitVoid(control.signIn(user, password)));
    // A second client on the same sign-in, used by the worker alone. Its network manager can then
    // be watched without seeing the requests of control, which queues the jobs and runs the bare
    // rounds. It is declared before the worker, which holds a pointer to it and so must be
    // destroyed first.
    ChatClient client(random, origin);
    client.restoreSignIn(*control.token());
    PersonalModels worker(&client, std::make_shared<MemoryStore>(),
                          std::make_shared<MemoryPreferences>(), random,
                          std::make_shared<NoPollTimer>());
    const json session = run(control.request(QStringLiteral("/api/chat/session")));
    run(awaitVoid(worker.initialize(QString::fromStdString(session.at("timeline_id")))));
    // Points the worker at the loopback endpoint, so both paths get the same answer from the same
    // server.
    run(awaitVoid(worker.save(
        true, QStringLiteral("custom"),
        ModelProfile {endpoint.base(), QStringLiteral("m"), key, QStringLiteral("deepseek")})));
    const json job = {
        {"payload", {{"messages", {{{"role", "user"}, {"content", "你好"}}}}, {"stream", true}}}};
    std::vector<double> workerMs;
    std::vector<double> bareMs;
    for (int round = 0; round < rounds; ++round) {
        // Alternate, so that both see the same machine.
        run(control.request(QStringLiteral("/api/test/model-jobs"), job));
        QElapsedTimer clock;
        QEventLoop loop;
        // Delivered once the service has answered the result post; the round ends when the
        // poll that posted it has ended too, so that the bare client has the service to itself.
        double elapsed = -1;
        const auto delivered = QObject::connect(
            client.findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished, &loop,
            [&](QNetworkReply *reply) {
                if (reply->url().path().startsWith(QLatin1String("/api/models/results/")))
                    elapsed = clock.nsecsElapsed() / 1e6;
            });
        const auto settled = QObject::connect(&worker, &PersonalModels::changed, &loop, [&] {
            // Both conditions count: the post may finish while the job is still marked as running,
            // and quitting then would let the tail of the poll overlap the bare round.
            if (elapsed >= 0 && !worker.runningJobId())
                loop.quit();
        });
        // The announcement: the store asks the worker to poll.
        QTimer::singleShot(0, &loop, [&] {
            clock.start();
            runDetached(worker.poll());
        });
        loop.exec();
        // Both handlers refer to variables of this round, so they are removed before those go out
        // of scope.
        QObject::disconnect(delivered);
        QObject::disconnect(settled);
        workerMs.push_back(elapsed);

        // The first job has been used up by the worker, so the bare client gets an identical one
        // of its own, queued before the clock restarts.
        run(control.request(QStringLiteral("/api/test/model-jobs"), job));
        clock.restart();
        run(bareRound(control, endpoint.base(), key));
        bareMs.push_back(clock.nsecsElapsed() / 1e6);
    }
    // Each round posts one result per path, 120 in all for 60 rounds, which is the number to hold
    // the printed count against.
    const json delivered = run(control.request(QStringLiteral("/api/test/model-results")));
    std::printf("rounds: %d each, results delivered: %zu\n", rounds,
                delivered.at("results").size());
    std::printf("worker median: %.2f ms\nbare client median: %.2f ms\nratio: %.2f\n",
                median(workerMs), median(bareMs), median(workerMs) / median(bareMs));
    // Asks the service to end and gives it up to 5 seconds before the QProcess destructor would
    // kill it.
    server.terminate();
    server.waitForFinished(5000);
    return 0;
}
