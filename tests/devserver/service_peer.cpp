/*
 * Sends HTTP requests and opens WebSocket connections to one origin, and turns what comes back
 * into values a test can compare. Ordinary requests pass through start(), which sends without
 * waiting, and finish(), which waits and reads the reply; raw() bypasses both and writes the given
 * bytes to a socket of its own. A timeout gives an empty Answer, so callers notice it by the
 * status. For a live connection, ticket() and socketUrl() prepare the URL, and LiveSocket collects
 * frames while the event loop runs.
 */
#include "service_peer.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace zhixiu::testing {

namespace {

// 30 seconds. raw() applies it once to connecting and again to reading, so it can take twice as
// long.
constexpr int answerTimeoutMs = 30000;

} // namespace

QString Answer::detail() const
{
    return text("detail");
}

// Gives a null QString if the body was not a JSON object, the key is missing or its value is no
// string. The order matters: a const Json must not be indexed with a missing key.
QString Answer::text(const char *key) const
{
    return json.is_object() && json.contains(key) && json[key].is_string()
        ? QString::fromStdString(json[key].get<std::string>())
        : QString();
}

// Field names are compared without case and the first match wins. A missing field gives an empty
// value, which raw() reads as a length of 0.
QByteArray Answer::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

ServicePeer::ServicePeer(QUrl origin)
    : m_origin(std::move(origin))
{ }

// Returns at once with the request under way. The caller must pass the reply to finish(), which
// deletes it.
QNetworkReply *ServicePeer::start(const QByteArray &method, const QString &path,
                                  const QByteArray &body, const QString &token,
                                  const QByteArray &contentType)
{
    QNetworkRequest request(m_origin.resolved(QUrl(path)));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    return m_network.sendCustomRequest(request, method, body);
}

Answer ServicePeer::finish(QNetworkReply *reply)
{
    std::unique_ptr<QNetworkReply> owned(reply);
    // While another reply was being waited for, this one may have finished; its signal would then
    // not come again and the wait would run into the timeout.
    if (!reply->isFinished()) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!finished.wait(answerTimeoutMs))
            return {};
    }
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    // The last argument turns exceptions off: a body that is not JSON becomes a discarded value,
    // which text() treats as having no fields.
    answer.json = Json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
    answer.headers = reply->rawHeaderPairs();
    return answer;
}

QString ServicePeer::login(const QString &username, const QString &password)
{
    const Answer answer = post(QStringLiteral("/api/auth/login"),
                               {{"username", username.toStdString()},
                                {"password", password.toStdString()},
                                {"native", true}});
    return answer.status == 200 ? answer.text("token") : QString();
}

Answer ServicePeer::get(const QString &path, const QString &token)
{
    return finish(start("GET", path, {}, token, {}));
}

Answer ServicePeer::post(const QString &path, const Json &body, const QString &token)
{
    return finish(
        start("POST", path, QByteArray::fromStdString(body.dump()), token, "application/json"));
}

// The name is percent-encoded to remain one query value: "a&b.txt" is sent as "a%26b.txt".
Answer ServicePeer::upload(const QString &filename, const QByteArray &bytes, const QString &token)
{
    return finish(start("POST",
                        QStringLiteral("/api/chat/files?filename=")
                            + QString::fromLatin1(QUrl::toPercentEncoding(filename)),
                        bytes, token, "application/octet-stream"));
}

// Blocks without an event loop until one answer is complete. A connection that closes or stalls
// before that gives an empty Answer, even if part of it had arrived.
Answer ServicePeer::raw(const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(m_origin.host(), quint16(m_origin.port()));
    if (!socket.waitForConnected(answerTimeoutMs))
        return {};
    socket.write(request);
    // One deadline for all reads together, so an answer that trickles in cannot extend it.
    const QDeadlineTimer deadline(answerTimeoutMs);
    QByteArray received;
    qsizetype headEnd = -1;
    Answer answer;
    // Reads until the head is complete and then until its Content-Length is reached: with a head
    // of 100 bytes and a length of 20, the loop ends at 120.
    while (headEnd < 0
           || received.size() < headEnd + answer.header("Content-Length").toLongLong()) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            return {};
        received += socket.readAll();
        const qsizetype blank = headEnd < 0 ? received.indexOf("\r\n\r\n") : -1;
        if (blank < 0)
            continue;
        headEnd = blank + 4;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes from the values.
        QByteArrayList lines = received.left(blank).split('\n');
        const QByteArrayList statusLine = lines.takeFirst().split(' ');
        answer.status = statusLine.value(1).toInt();
        for (const QByteArray &line : lines) {
            const qsizetype colon = line.indexOf(':');
            answer.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
    }
    answer.body = received.mid(headEnd);
    answer.json = Json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
    return answer;
}

// Starts all requests before waiting for the first, so they can overlap, within Qt's limit of
// connections per host. The answers are in the order of starting, not of arrival.
QList<Answer> ServicePeer::postConcurrently(const QString &path, const Json &body,
                                            const QString &token, int count)
{
    QList<QNetworkReply *> replies;
    for (int i = 0; i < count; ++i)
        replies.append(
            start("POST", path, QByteArray::fromStdString(body.dump()), token, "application/json"));
    QList<Answer> answers;
    for (QNetworkReply *reply : replies)
        answers.append(finish(reply));
    return answers;
}

QString ServicePeer::ticket(const QString &token)
{
    return post(QStringLiteral("/api/auth/ws-ticket"), Json::object(), token).text("ticket");
}

// after_seq is always present, but an empty ticket is left out: 5 and "abc" give
// "after_seq=5&ticket=abc".
QUrl ServicePeer::socketUrl(const QString &ticket, qint64 afterSeq, const QString &path) const
{
    QUrl url = m_origin.resolved(QUrl(path));
    url.setScheme(QStringLiteral("ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("after_seq"), QString::number(afterSeq));
    if (!ticket.isEmpty())
        query.addQueryItem(QStringLiteral("ticket"), ticket);
    url.setQuery(query);
    return url;
}

// The handlers are connected before open(), so no signal can be missed.
LiveSocket::LiveSocket(const QUrl &url)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        frames.append(Json::parse(text.toStdString(), nullptr, false));
    });
    connect(&m_socket, &QWebSocket::connected, this, [this] { opened = true; });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] { closed = true; });
    m_socket.open(url);
}

// m_taken only moves forward: frames that do not match are passed over for later calls too, but
// stay in frames. The match is returned as a copy.
std::optional<Json> LiveSocket::next(const std::function<bool(const Json &)> &predicate,
                                     int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Received frames are examined before closed is, so one that came just before the end is
        // still found.
        while (m_taken < frames.size()) {
            const Json &frame = frames.at(m_taken++);
            if (predicate(frame))
                return frame;
        }
        if (closed || deadline.hasExpired())
            return std::nullopt;
        // Runs the event loop, which is what lets new frames and the closing arrive.
        QTest::qWait(10);
    }
}

std::optional<Json> LiveSocket::next(const char *type, int timeoutMs)
{
    return next([type](const Json &frame) { return frame.value("type", "") == type; }, timeoutMs);
}

bool LiveSocket::waitClosed(int timeoutMs)
{
    return QTest::qWaitFor([this] { return closed; }, timeoutMs);
}

} // namespace zhixiu::testing
