#include "service/chat_socket.h"

#include "service/beta_diagnostics.h"
#include "service/chat_client.h"
#include "service/errors.h"
#include "service/http_exchange.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

namespace zhixiu::chat_socket {

namespace {

constexpr int meLimitMs = 5000;

QCoro::Task<int> meStatus(QUrl url, HeaderMap headers)
{
    QNetworkAccessManager http;
    QNetworkRequest request(url);
    applyHeaders(request, headers);
    request.setTransferTimeout(meLimitMs);
    std::unique_ptr<QNetworkReply> reply(http.get(request));
    co_await reply.get();
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

QCoro::Task<void> prepareSocket(ChatClient &client)
{
    if (!client.ticketMode)
        co_return;
    QPointer<ChatClient> guard(&client);
    std::exception_ptr failure;
    try {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        const nlohmann::ordered_json answer
            = co_await client.request(QStringLiteral("/api/auth/ws-ticket"), body);
        if (!guard)
            co_return;
        const auto it = answer.find("ticket");
        if (it != answer.end() && it->is_string())
            client.ticket = QString::fromStdString(it->get<std::string>());
        else
            client.ticket.reset();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard)
        std::rethrow_exception(failure);
    int status = 0;
    try {
        const QUrl me = client.base.resolved(QUrl(QStringLiteral("/api/auth/me")));
        status = co_await meStatus(me, client.authHeaders());
    } catch (...) {
        status = 0;
    }
    if (status == 401 && guard) {
        if (client.onUnauthorized)
            client.onUnauthorized();
        throw LoginRequired();
    }
    std::rethrow_exception(failure);
}

QWebSocket *connect(ChatClient &client, qint64 cursor, QObject *parent)
{
    nlohmann::ordered_json event;
    event["event"] = "socket_connect";
    event["cursor"] = cursor;
    client.diagnostics()->record(std::move(event));

    QUrl url = client.base.resolved(QUrl(QStringLiteral("/api/chat/ws")));
    url.setScheme(client.base.scheme() == QLatin1String("https") ? QStringLiteral("wss")
                                                                 : QStringLiteral("ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("after_seq"), QString::number(cursor));
    if (client.ticket)
        query.addQueryItem(QStringLiteral("ticket"), *client.ticket);
    url.setQuery(query);

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, parent);
    socket->open(url);
    return socket;
}

} // namespace zhixiu::chat_socket
