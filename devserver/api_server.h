#pragma once

#include "api_request.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringList>
#include <QThreadPool>

#include <functional>
#include <optional>
#include <vector>

namespace zhixiu::devserver {

class Outage;
struct RequestHead;

enum class Access { Public, Bearer };

// What a route takes as a request body; routes other than GET refuse any other media type.
struct BodyRule
{
    QByteArray mediaType = "application/json";
    qsizetype maxBytes = maxJsonBodyBytes;
    // Replaces the generic text of the 413 for bodies declared over maxBytes.
    QString tooLargeDetail;
};

// The HTTP front: request heads screened before anything is buffered, routes, bearer checks,
// body limits, and every refusal as {"detail": ...}. Each API area registers its routes on it. A
// route path is either exact or has "{name}" segments that match one id-like segment
// ([A-Za-z0-9_-]) each; exact routes win.
class ApiServer : public QAbstractHttpServer
{
    Q_OBJECT

public:
    using Method = QHttpServerRequest::Method;
    using Handler = std::function<Reply(ApiRequest &)>;

    ApiServer(AuthService &auth, Outage &outage, QObject *parent = nullptr);

    // Listens on 127.0.0.1, with TLS when given; the port, or 0 when it cannot. Request heads
    // must arrive within headTimeoutMs.
    quint16 listenOnLoopback(quint16 port, const std::optional<QSslConfiguration> &tls,
                             int headTimeoutMs);

    void route(Method method, const QString &path, Access access, Handler handler,
               BodyRule body = {});

    // Upgrade requests to this path become WebSocket connections (newWebSocketConnection);
    // upgrades elsewhere are answered 404.
    void acceptWebSockets(const QString &path) { m_webSocketPath = path; }
    // Prints "METHOD ROUTE" for each routed request, for a test to see what a client asked.
    void setRequestLog(bool on) { m_logRequests = on; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Route
    {
        Method method;
        QString path;
        QStringList segments;
        bool pattern;
        Access access;
        Handler handler;
        BodyRule body;
    };

    // The route for a method and path; otherwise the methods the path has routes for.
    struct Match
    {
        const Route *route = nullptr;
        QHash<QString, QString> parameters;
        QByteArrayList allowed;
    };

    static bool matches(const Route &route, const QStringList &segments,
                        QHash<QString, QString> *parameters);
    Match match(const QByteArray &method, const QString &path) const;
    std::optional<Reply> refusalOf(const RequestHead &head, const QTcpSocket &socket) const;
    Reply dispatch(const QHttpServerRequest &request, const Route &route,
                   QHash<QString, QString> parameters);
    // Runs a handler's step and turns what it throws into an error reply.
    static Reply guarded(const QByteArray &method, const QString &path,
                         const std::function<Reply()> &step);
    void sendLater(QTcpSocket *socket, const Route &route, Reply reply);
    void send(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply);
    void sendFaulty(QTcpSocket *socket, const Reply &reply);
    void cutHeldConnections();

    AuthService &m_auth;
    Outage &m_outage;
    QString m_webSocketPath;
    bool m_logRequests = false;
    std::vector<Route> m_routes;
    // Connections whose request arrived during an outage; they never get an answer.
    QList<QPointer<QTcpSocket>> m_held;
    // Slow work of replies; two threads, as each password hash takes tens of MiB.
    QThreadPool m_slowWork;
};

} // namespace zhixiu::devserver
