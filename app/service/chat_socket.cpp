// The live connection's side of the client: socket tickets and the event socket.

#include "service/beta_diagnostics.h"
#include "service/chat_client.h"
#include "service/errors.h"
#include "service/log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

#include <exception>

namespace zhixiu {

namespace {

// The status of "/api/auth/me" for these headers, on a manager of its own so the check never
// queues behind the client's other calls; 0 when there is no answer within `limit`.
QCoro::Task<int> meStatus(QUrl url, HeaderMap headers, std::chrono::milliseconds limit)
{
    QNetworkAccessManager http;
    QNetworkRequest request(url);
    applyHeaders(request, headers);
    try {
        const HttpResponse response = co_await exchange(&http, request, "GET", {}, limit);
        co_return response.status;
    } catch (...) {
        qCDebug(lcService) << "token check failed:" << currentErrorKind();
        co_return 0;
    }
}

} // namespace

QCoro::Task<void> ChatClient::prepareSocket()
{
    if (!m_ticketMode)
        co_return;
    QPointer<ChatClient> self(this);
    std::exception_ptr failure;
    try {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        const nlohmann::ordered_json answer
            = co_await request(QStringLiteral("/api/auth/ws-ticket"), body);
        if (!self)
            co_return;
        const auto it = answer.find("ticket");
        if (it != answer.end() && it->is_string())
            m_ticket = QString::fromStdString(it->get<std::string>());
        else
            m_ticket.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        std::rethrow_exception(failure);
    const int status = co_await meStatus(resolve(QStringLiteral("/api/auth/me")), authHeaders(),
                                         m_limits.tokenCheck);
    if (status == 401 && self) {
        unauthorized();
        throw LoginRequired();
    }
    std::rethrow_exception(failure);
}

QWebSocket *ChatClient::connect(qint64 cursor, QObject *parent)
{
    nlohmann::ordered_json event;
    event["event"] = "socket_connect";
    event["cursor"] = cursor;
    diagnostics()->record(std::move(event));

    QUrl url = resolve(QStringLiteral("/api/chat/ws"));
    url.setScheme(base.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                          : QStringLiteral("ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("after_seq"), QString::number(cursor));
    if (m_ticket)
        query.addQueryItem(QStringLiteral("ticket"), *m_ticket);
    url.setQuery(query);

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, parent);
    // A frame is one event; anything larger is not one and ends the connection.
    socket->setMaxAllowedIncomingFrameSize(jsonBodyLimit);
    socket->setMaxAllowedIncomingMessageSize(jsonBodyLimit);
    socket->open(url);
    return socket;
}

} // namespace zhixiu
