#include "api_server.h"

#include "outage.h"
#include "request_screen.h"

#include <QCoreApplication>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QRegularExpression>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdio>

namespace zhixiu::devserver {

namespace {

// The test endpoints keep answering during an outage, so tests can go on steering the server.
const QString exemptFromOutage = QStringLiteral("/api/test/");

// Methods are compared as text because a screened head carries its method as bytes. A method
// outside these five, such as HEAD, becomes "OTHER", so on a path with ordinary routes it ends in
// a 405.
QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    default:
        return "OTHER";
    }
}

// The size check keeps "{}" a literal segment, since it would name no parameter.
bool isParameter(const QString &segment)
{
    return segment.size() > 2 && segment.startsWith(QLatin1Char('{'))
        && segment.endsWith(QLatin1Char('}'));
}

// Only decimal digits, at least one: no sign, no spaces.
bool isNumber(const QByteArray &text)
{
    return !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the request names this server by a loopback name, with or without its port. A page
// whose own host name has been pointed at 127.0.0.1 (DNS rebinding) sends its own name.
bool namesThisServer(const QByteArrayList &hosts, quint16 port)
{
    // A missing Host header is refused just like a repeated one.
    if (hosts.size() != 1)
        return false;
    const QByteArray host = hosts.first().toLower();
    // "[::1]" has colons of its own; a port comes after the closing bracket.
    const qsizetype colon = host.lastIndexOf(':');
    // In "[::1]" the last colon is at 2 and the bracket at 4, so there is no port; in "[::1]:8080"
    // the colon at 5 lies behind the bracket. "localhost" gives -1 for both, which also means no
    // port.
    const bool withPort = colon > host.lastIndexOf(']');
    const QByteArray name = withPort ? host.left(colon) : host;
    if (name != "127.0.0.1" && name != "localhost" && name != "[::1]")
        return false;
    // A bare name is accepted whatever port the server listens on.
    if (!withPort)
        return true;
    const QByteArray digits = host.mid(colon + 1);
    bool ok = false;
    // isNumber() comes first because toUInt() alone would also take a sign or surrounding blanks.
    // ok is read after the conversion has set it and rules out overflow, which yields 0.
    return isNumber(digits) && digits.toUInt(&ok) == port && ok;
}

// The body length the head declares (0 without one); nothing when it is malformed or declared
// twice differently.
std::optional<qint64> declaredLength(const QByteArrayList &values)
{
    if (values.isEmpty())
        return 0;
    const QByteArray &first = values.first();
    // Eighteen digits always fit a qint64, so the conversion below cannot overflow. Repeated
    // values must be equal as text: "10" twice passes, "10" with "010" does not.
    if (first.size() > 18 || !isNumber(first) || values.count(first) != values.size())
        return std::nullopt;
    return first.toLongLong();
}

// The media type of a Content-Type value, in lower case and without its parameters.
QByteArray mediaType(const QByteArray &contentType)
{
    return contentType.split(';').constFirst().trimmed().toLower();
}

// A listening socket that puts a request screen on each connection before the HTTP server
// takes it.
template<typename Server> class ScreenedServer : public Server
{
public:
    ScreenedServer(std::function<void(QTcpSocket *)> screen, QObject *parent)
        : Server(parent)
        , m_screen(std::move(screen))
    { }

    // The screen is attached before the caller gets the socket, so it is in place before the HTTP
    // server reads anything. The result is null when no connection is pending.
    QTcpSocket *nextPendingConnection() override
    {
        QTcpSocket *socket = Server::nextPendingConnection();
        if (socket)
            m_screen(socket);
        return socket;
    }

private:
    std::function<void(QTcpSocket *)> m_screen;
};

} // namespace

ApiServer::ApiServer(AuthService &auth, Outage &outage, QObject *parent)
    : QAbstractHttpServer(parent)
    , m_auth(auth)
    , m_outage(outage)
{
    m_slowWork.setMaxThreadCount(2);
    connect(&m_outage, &Outage::ended, this, &ApiServer::cutHeldConnections);
}

quint16 ApiServer::listenOnLoopback(quint16 port, const std::optional<QSslConfiguration> &tls,
                                    int headTimeoutMs)
{
    const auto attachScreen = [this, headTimeoutMs](QTcpSocket *socket) {
        RequestScreen::attach(
            socket, this,
            [this](const RequestHead &head, const QTcpSocket &connection) {
                return refusalOf(head, connection);
            },
            headTimeoutMs);
    };
    QTcpServer *server = nullptr;
    if (tls) {
        auto *sslServer = new ScreenedServer<QSslServer>(attachScreen, this);
        sslServer->setSslConfiguration(*tls);
        server = sslServer;
    } else {
        server = new ScreenedServer<QTcpServer>(attachScreen, this);
    }
    if (!server->listen(QHostAddress::LocalHost, port)) {
        delete server;
        return 0;
    }
    bind(server);
    return server->serverPort();
}

void ApiServer::route(Method method, const QString &path, Access access, Handler handler,
                      BodyRule body)
{
    // Routes and requests are split the same way: "/api/x" gives "", "api", "x" on both sides. A
    // trailing slash adds an empty segment and so makes a different path.
    const QStringList segments = path.split(QLatin1Char('/'));
    const bool pattern = std::any_of(segments.begin(), segments.end(), isParameter);
    // Growing the vector can move its elements, so a Route pointer from match() must not be kept
    // across a registration.
    m_routes.push_back(
        Route {method, path, segments, pattern, access, std::move(handler), std::move(body)});
}

// Compares segment by segment and writes *parameters only when the whole path matches; after a
// failure the caller's hash is unchanged.
bool ApiServer::matches(const Route &route, const QStringList &segments,
                        QHash<QString, QString> *parameters)
{
    static const QRegularExpression idLike(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    if (route.segments.size() != segments.size())
        return false;
    QHash<QString, QString> found;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString &expected = route.segments.at(i);
        if (!isParameter(expected)) {
            if (expected != segments.at(i))
                return false;
            continue;
        }
        // A segment that is empty, too long or contains something like a dot does not match, so
        // the handler never sees such a parameter.
        if (!idLike.match(segments.at(i)).hasMatch())
            return false;
        // Strips the braces: "{name}" has 6 characters, and mid(1, 4) leaves "name".
        found.insert(expected.mid(1, expected.size() - 2), segments.at(i));
    }
    *parameters = std::move(found);
    return true;
}

ApiServer::Match ApiServer::match(const QByteArray &method, const QString &path) const
{
    const QStringList segments = path.split(QLatin1Char('/'));
    Match found;
    // The first pass looks at exact routes, the second at patterns; within a pass the route
    // registered first wins. An exact path ends the search even if its method differs: with GET
    // /a/b and POST /a/{id}, a POST to /a/b finds no route and gets allowed = GET.
    for (const bool pattern : {false, true}) {
        for (const Route &route : m_routes) {
            QHash<QString, QString> parameters;
            if (route.pattern != pattern || !matches(route, segments, &parameters))
                continue;
            if (methodName(route.method) == method)
                return Match {&route, std::move(parameters), {}};
            found.allowed << methodName(route.method);
        }
        if (!found.allowed.isEmpty())
            break;
    }
    return found;
}

bool ApiServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path();
    // Returning true without an answer hands an upgrade request over to the WebSocket side.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return !m_webSocketPath.isEmpty() && path == m_webSocketPath;
    // This request has been read in full; what follows on the connection is screened again.
    RequestScreen::expectNextRequest(socket);
    if (m_outage.active() && !path.startsWith(exemptFromOutage)) {
        m_held.append(socket);
        return true;
    }
    const Match found = match(methodName(request.method()), path);
    if (found.route) {
        Reply reply = dispatch(request, *found.route, found.parameters);
        if (reply.slowWork)
            sendLater(socket, *found.route, std::move(reply));
        else
            send(request, socket, reply);
        return true;
    }
    if (!found.allowed.isEmpty()) {
        Reply reply = errorReply(405, QStringLiteral("不支持该请求方法"));
        reply.headers.append({"Allow", found.allowed.join(", ")});
        send(request, socket, reply);
        return true;
    }
    return false;
}

void ApiServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    send(request, socket, errorReply(404, QStringLiteral("接口不存在")));
}

// Returns nothing when the request may go on. The host is checked first, so a foreign name gets
// 421 whatever else is wrong with the head.
std::optional<Reply> ApiServer::refusalOf(const RequestHead &head, const QTcpSocket &socket) const
{
    if (!namesThisServer(head.values("host"), socket.localPort()))
        return errorReply(421, QStringLiteral("只接受发往本机地址的请求"));
    // A body of undeclared length could only be bounded after it had been buffered.
    if (!head.values("transfer-encoding").isEmpty())
        return errorReply(411, QStringLiteral("请求须注明内容长度"));
    const std::optional<qint64> length = declaredLength(head.values("content-length"));
    if (!length)
        return errorReply(400, QStringLiteral("请求头 Content-Length 无效"));
    // An unknown path or method falls back to the default rule: a declared 1048576 bytes pass and
    // get their 404 or 405 later, while 1048577 bytes are refused here with 413.
    const Route *route = match(head.method, QUrl::fromEncoded(head.target).path()).route;
    const BodyRule body = route ? route->body : BodyRule();
    if (*length > body.maxBytes)
        return errorReply(413,
                          body.tooLargeDetail.isEmpty() ? QStringLiteral("请求内容过大")
                                                        : body.tooLargeDetail);
    return std::nullopt;
}

Reply ApiServer::dispatch(const QHttpServerRequest &request, const Route &route,
                          QHash<QString, QString> parameters)
{
    if (m_logRequests) {
        std::printf("%s %s\n", methodName(route.method).constData(), qPrintable(route.path));
        std::fflush(stdout);
    }
    return guarded(methodName(route.method), route.path, [&]() -> Reply {
        if (route.method != Method::Get
            && mediaType(request.value("Content-Type")) != route.body.mediaType)
            throw ApiError(
                415,
                QStringLiteral("请求内容类型须为 %1").arg(QLatin1String(route.body.mediaType)));
        std::optional<Session> session;
        if (route.access == Access::Bearer) {
            session = m_auth.authenticate(request.value("Authorization"));
            if (!session)
                throw ApiError(401, QStringLiteral("登录已过期，请重新登录"));
        }
        ApiRequest apiRequest(request, std::move(session), std::move(parameters));
        return route.handler(apiRequest);
    });
}

Reply ApiServer::guarded(const QByteArray &method, const QString &path,
                         const std::function<Reply()> &step)
{
    try {
        return step();
    } catch (const ApiError &error) {
        return errorReply(error.status(), error.detail());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s %s failed: %s\n", method.constData(), qPrintable(path),
                     error.what());
        return errorReply(500, QStringLiteral("服务器内部错误"));
    }
}

// The answer is written by hand once the work is done: the request it answers is gone by then.
void ApiServer::sendLater(QTcpSocket *socket, const Route &route, Reply reply)
{
    QPointer<QTcpSocket> connection(socket);
    QPointer<ApiServer> self(this);
    const QByteArray method = methodName(route.method);
    m_slowWork.start(
        [self, connection, method, path = route.path, work = std::move(reply.slowWork)] {
            std::function<Reply()> finish;
            try {
                finish = work();
            } catch (const std::exception &error) {
                const std::string what = error.what();
                finish = [what]() -> Reply {
                    throw std::runtime_error(what);
                };
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, connection, method, path, finish] {
                    if (!self)
                        return;
                    const Reply answer = guarded(method, path, finish);
                    if (connection && connection->state() == QAbstractSocket::ConnectedState)
                        connection->write(responseBytes(answer, false));
                },
                Qt::QueuedConnection);
        });
}

void ApiServer::send(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply)
{
    if (reply.delivery != Reply::Delivery::Whole) {
        sendFaulty(socket, reply);
        return;
    }
    QHttpServerResponse response(reply.mimeType, reply.body,
                                 static_cast<QHttpServerResponse::StatusCode>(reply.status));
    // Answers carry tokens and personal data.
    response.setHeader("Cache-Control", "no-store");
    // setHeader() replaces an earlier value, so a reply may override Cache-Control, and of two
    // headers with the same name the last one counts.
    for (const auto &[name, value] : reply.headers)
        response.setHeader(name, value);
    response.write(makeResponder(request, socket));
}

// Writes the response by hand, since the regular responder would declare the true length and send
// the whole body.
void ApiServer::sendFaulty(QTcpSocket *socket, const Reply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status)
        + " OK\r\nContent-Type: " + reply.mimeType + "\r\n";
    if (reply.delivery == Reply::Delivery::UntilClose) {
        socket->write(head + "Connection: close\r\n\r\n" + reply.body);
        // Pending data is still sent before the socket closes, so the body arrives whole and only
        // the close marks its end.
        socket->disconnectFromHost();
        return;
    }
    // A body of 11 bytes is declared as 11, but only 5 are sent, which leaves the client waiting
    // for the other 6.
    socket->write(head + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n"
                  + reply.body.left(reply.body.size() / 2));
    // The stalled socket shares the list of the outage and is cut when an outage ends.
    m_held.append(socket);
}

void ApiServer::cutHeldConnections()
{
    // The list is emptied before any abort, so a socket added while signals run lands in a fresh
    // list and not in the one being walked.
    const QList<QPointer<QTcpSocket>> held = std::exchange(m_held, {});
    for (const QPointer<QTcpSocket> &socket : held) {
        if (socket)
            socket->abort();
    }
}

} // namespace zhixiu::devserver
