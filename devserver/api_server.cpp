#include "api_server.h"

#include <QHttpServerResponder>
#include <QHttpServerResponse>

#include <cstdio>

namespace zhixiu::devserver {

namespace {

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

} // namespace

ApiServer::ApiServer(AuthService &auth, QObject *parent)
    : QAbstractHttpServer(parent)
    , m_auth(auth)
{ }

void ApiServer::route(Method method, const QString &path, Access access, Handler handler,
                      qsizetype maxBodyBytes)
{
    m_routes.push_back(Route {method, path, access, std::move(handler), maxBodyBytes});
}

bool ApiServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const QString path = request.url().path();
    QByteArrayList allowed;
    for (const Route &route : m_routes) {
        if (route.path != path)
            continue;
        if (route.method == request.method()) {
            send(request, socket, dispatch(request, route));
            return true;
        }
        allowed << methodName(route.method);
    }
    if (allowed.isEmpty())
        return false;
    Reply reply = errorReply(405, QStringLiteral("不支持该请求方法"));
    reply.headers.append({"Allow", allowed.join(", ")});
    send(request, socket, reply);
    return true;
}

void ApiServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    send(request, socket, errorReply(404, QStringLiteral("接口不存在")));
}

Reply ApiServer::dispatch(const QHttpServerRequest &request, const Route &route)
{
    try {
        if (request.body().size() > route.maxBodyBytes)
            throw ApiError(413, QStringLiteral("请求内容过大"));
        std::optional<Session> session;
        if (route.access == Access::Bearer) {
            session = m_auth.authenticate(request.value("Authorization"));
            if (!session)
                throw ApiError(401, QStringLiteral("登录已过期，请重新登录"));
        }
        ApiRequest apiRequest(request, std::move(session));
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

} // namespace zhixiu::devserver
