#include "api_server.h"

#include "outage.h"

#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cstdio>

namespace zhixiu::devserver {

namespace {

// The test endpoints keep answering during an outage, so tests can go on steering the server.
const QString exemptFromOutage = QStringLiteral("/api/test/");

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

bool isParameter(const QString &segment)
{
    return segment.size() > 2 && segment.startsWith(QLatin1Char('{'))
        && segment.endsWith(QLatin1Char('}'));
}

} // namespace

ApiServer::ApiServer(AuthService &auth, Outage &outage, QObject *parent)
    : QAbstractHttpServer(parent)
    , m_auth(auth)
    , m_outage(outage)
{
    connect(&m_outage, &Outage::ended, this, &ApiServer::cutHeldConnections);
}

void ApiServer::route(Method method, const QString &path, Access access, Handler handler,
                      qsizetype maxBodyBytes, const QString &tooLargeDetail)
{
    const QStringList segments = path.split(QLatin1Char('/'));
    const bool pattern = std::any_of(segments.begin(), segments.end(), isParameter);
    m_routes.push_back(Route {method, path, segments, pattern, access, std::move(handler),
                              maxBodyBytes, tooLargeDetail});
}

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
        if (!idLike.match(segments.at(i)).hasMatch())
            return false;
        found.insert(expected.mid(1, expected.size() - 2), segments.at(i));
    }
    *parameters = std::move(found);
    return true;
}

bool ApiServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path();
    // Returning true without an answer hands an upgrade request over to the WebSocket side.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return !m_webSocketPath.isEmpty() && path == m_webSocketPath;
    if (m_outage.active() && !path.startsWith(exemptFromOutage)) {
        m_held.append(socket);
        return true;
    }
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const bool pattern : {false, true}) {
        QByteArrayList allowed;
        for (const Route &route : m_routes) {
            QHash<QString, QString> parameters;
            if (route.pattern != pattern || !matches(route, segments, &parameters))
                continue;
            if (route.method == request.method()) {
                send(request, socket, dispatch(request, route, std::move(parameters)));
                return true;
            }
            allowed << methodName(route.method);
        }
        if (!allowed.isEmpty()) {
            Reply reply = errorReply(405, QStringLiteral("不支持该请求方法"));
            reply.headers.append({"Allow", allowed.join(", ")});
            send(request, socket, reply);
            return true;
        }
    }
    return false;
}

void ApiServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    send(request, socket, errorReply(404, QStringLiteral("接口不存在")));
}

Reply ApiServer::dispatch(const QHttpServerRequest &request, const Route &route,
                          QHash<QString, QString> parameters)
{
    try {
        if (request.body().size() > route.maxBodyBytes)
            throw ApiError(413,
                           route.tooLargeDetail.isEmpty() ? QStringLiteral("请求内容过大")
                                                          : route.tooLargeDetail);
        std::optional<Session> session;
        if (route.access == Access::Bearer) {
            session = m_auth.authenticate(request.value("Authorization"));
            if (!session)
                throw ApiError(401, QStringLiteral("登录已过期，请重新登录"));
        }
        ApiRequest apiRequest(request, std::move(session), std::move(parameters));
        return route.handler(apiRequest);
    } catch (const ApiError &error) {
        return errorReply(error.status(), error.detail());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s %s failed: %s\n", methodName(route.method).constData(),
                     qPrintable(route.path), error.what());
        return errorReply(500, QStringLiteral("服务器内部错误"));
    }
}

void ApiServer::send(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply)
{
    QHttpServerResponse response(reply.mimeType, reply.body,
                                 static_cast<QHttpServerResponse::StatusCode>(reply.status));
    // Answers carry tokens and personal data.
    response.setHeader("Cache-Control", "no-store");
    for (const auto &[name, value] : reply.headers)
        response.setHeader(name, value);
    response.write(makeResponder(request, socket));
}

void ApiServer::cutHeldConnections()
{
    const QList<QPointer<QTcpSocket>> held = std::exchange(m_held, {});
    for (const QPointer<QTcpSocket> &socket : held) {
        if (socket)
            socket->abort();
    }
}

} // namespace zhixiu::devserver
