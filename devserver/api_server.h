#pragma once

#include "api_request.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>

#include <functional>
#include <vector>

namespace zhixiu::devserver {

enum class Access { Public, Bearer };

// The HTTP front: exact-path routes, bearer checks, body limits, and every refusal as
// {"detail": ...}. Each API area registers its routes on it.
class ApiServer : public QAbstractHttpServer
{
    Q_OBJECT

public:
    using Method = QHttpServerRequest::Method;
    using Handler = std::function<Reply(ApiRequest &)>;

    explicit ApiServer(AuthService &auth, QObject *parent = nullptr);

    void route(Method method, const QString &path, Access access, Handler handler,
               qsizetype maxBodyBytes = maxJsonBodyBytes);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Route
    {
        Method method;
        QString path;
        Access access;
        Handler handler;
        qsizetype maxBodyBytes;
    };

    Reply dispatch(const QHttpServerRequest &request, const Route &route);
    void send(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply);

    AuthService &m_auth;
    std::vector<Route> m_routes;
};

} // namespace zhixiu::devserver
