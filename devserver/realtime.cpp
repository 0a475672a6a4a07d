/*
 * Keeps the live WebSocket connections and feeds them from the signals of Conversation. A new
 * socket goes from acceptPending to admit, which checks its query, enters it in m_connections and
 * replays missed events; publish, publishState and keepAlive then write to the entries of that
 * table. A connection leaves either through retire, with a closing handshake, or through an abort,
 * and both end in forget once the socket reports its disconnection. Outgoing frames pass through
 * send, which drops them during an outage.
 */
#include "realtime.h"

#include "api_server.h"
#include "auth_service.h"
#include "conversation.h"
#include "outage.h"

#include <QUrlQuery>
#include <QWebSocket>

#include <cstdio>

namespace zhixiu::devserver {

namespace {

const QString socketPath = QStringLiteral("/api/chat/ws");
// A peer that never answers the closing handshake is cut after this long.
constexpr int closingGraceMs = 5000;

} // namespace

RealtimeHub::RealtimeHub(ApiServer &server, AuthService &auth, Conversation &conversation,
                         Outage &outage, int keepaliveMs, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_auth(auth)
    , m_conversation(conversation)
    , m_outage(outage)
{
    m_server.acceptWebSockets(socketPath);
    connect(&m_server, &ApiServer::newWebSocketConnection, this, &RealtimeHub::acceptPending);
    connect(&m_conversation, &Conversation::eventAppended, this, &RealtimeHub::publish);
    connect(&m_conversation, &Conversation::stateChanged, this, &RealtimeHub::publishState);
    connect(&m_conversation, &Conversation::timelineStarted, this, &RealtimeHub::closeAccount);
    connect(&m_outage, &Outage::ended, this, &RealtimeHub::dropAll);
    if (keepaliveMs > 0) {
        connect(&m_keepalive, &QTimer::timeout, this, &RealtimeHub::keepAlive);
        m_keepalive.start(keepaliveMs);
    }
}

RealtimeHub::~RealtimeHub()
{
    // The sockets are children; they must not report back to a hub that is going away.
    for (QObject *child : children()) {
        // Going through the children also reaches held sockets and those still closing, which
        // m_connections does not contain.
        if (auto *socket = qobject_cast<QWebSocket *>(child))
            socket->disconnect(this);
    }
}

void RealtimeHub::acceptPending()
{
    while (m_server.hasPendingWebSocketConnections()) {
        // release() gives up the smart pointer's ownership and the hub takes over as parent, so
        // the socket must be freed by forget or with the hub.
        QWebSocket *socket = m_server.nextPendingWebSocketConnection().release();
        socket->setParent(this);
        // Connected before admission, so a socket that is refused, held or aborted is cleaned up
        // the same way.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { forget(socket); });
        if (m_outage.active()) {
            m_held.append(socket);
            continue;
        }
        try {
            admit(socket);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "socket not admitted: %s\n", error.what());
            // The abort leads to forget, which also removes the table entry if the failure came
            // after admit had inserted it.
            socket->abort();
        }
    }
}

void RealtimeHub::admit(QWebSocket *socket)
{
    const QUrlQuery query(socket->requestUrl());
    bool ok = false;
    const qint64 afterSeq = query.queryItemValue(QStringLiteral("after_seq")).toLongLong(&ok);
    // A missing after_seq reads as an empty string, fails the conversion and is refused like a
    // negative one.
    if (!ok || afterSeq < 0)
        return retire(socket, QWebSocketProtocol::CloseCodePolicyViolated,
                      QStringLiteral("after_seq must be a whole number"));
    // Checked last, so a malformed request does not use up the ticket.
    const std::optional<Account> account
        = m_auth.consumeTicket(query.queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded));
    if (!account)
        return retire(socket, QWebSocketProtocol::CloseCodePolicyViolated,
                      QStringLiteral("ticket missing, used or expired"));

    const QString timelineId = m_conversation.timelineOf(account->id);
    m_connections.insert(socket, Connection {*account, timelineId});
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
        if (text == QLatin1String("ping"))
            send(socket, serialize(Json {{"type", "pong"}}));
    });

    send(socket, serialize(m_conversation.syncReady(account->id, timelineId)));
    // Replays page by page, each starting after the last sequence number sent. A page shorter than
    // the limit is the last one: with a limit of 100, 250 missed events come as 100, 100 and 50,
    // and 200 as 100, 100 and an empty page. The break comes before back(), so an empty page is
    // never read.
    for (qint64 after = afterSeq;;) {
        const std::vector<Json> events = m_conversation.eventsAfter(timelineId, after);
        for (const Json &event : events)
            send(socket, serialize(event));
        if (events.size() < std::size_t(Conversation::eventPageSize))
            break;
        after = events.back()["seq"].get<qint64>();
    }
}

void RealtimeHub::retire(QWebSocket *socket, QWebSocketProtocol::CloseCode code,
                         const QString &reason)
{
    // Leaving the table first stops further publishing to a socket that is closing; for one that
    // was never admitted this does nothing.
    m_connections.remove(socket);
    socket->close(code, reason);
    // The socket is the timer's context, so if it is deleted within the grace period the callback
    // does not run.
    QTimer::singleShot(closingGraceMs, socket, [socket] { socket->abort(); });
}

void RealtimeHub::forget(QWebSocket *socket)
{
    m_connections.remove(socket);
    // Deletion is deferred because this runs inside the socket's own disconnected signal.
    socket->deleteLater();
}

void RealtimeHub::send(QWebSocket *socket, const QByteArray &frame)
{
    // During an outage nothing leaves; the connections are cut when it ends and the clients
    // catch up on what they missed.
    if (m_outage.active())
        return;
    socket->sendTextMessage(QString::fromUtf8(frame));
}

void RealtimeHub::publish(qint64 accountId, const QString &timelineId, const QByteArray &frame)
{
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        if (it->account.id == accountId && it->timelineId == timelineId)
            send(it.key(), frame);
    }
}

void RealtimeHub::publishState(qint64 accountId)
{
    // This runs as a slot, and exceptions must not escape through Qt's signal delivery.
    try {
        for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
            if (it->account.id == accountId)
                send(it.key(), serialize(m_conversation.syncReady(accountId, it->timelineId)));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "state not sent: %s\n", error.what());
    }
}

void RealtimeHub::closeAccount(qint64 accountId)
{
    closeSockets(accountId, QWebSocketProtocol::CloseCodeNormal,
                 QStringLiteral("timeline replaced"));
}

void RealtimeHub::signOut(qint64 accountId)
{
    closeSockets(accountId, QWebSocketProtocol::CloseCodePolicyViolated,
                 QStringLiteral("signed out"));
}

void RealtimeHub::closeSockets(qint64 accountId, QWebSocketProtocol::CloseCode code,
                               const QString &reason)
{
    // Works on a copy of the keys, since retire removes entries from the table during the loop.
    const QList<QWebSocket *> sockets = m_connections.keys();
    for (QWebSocket *socket : sockets) {
        if (m_connections.value(socket).account.id == accountId)
            retire(socket, code, reason);
    }
}

int RealtimeHub::dropAll()
{
    // Collects everything before the first abort, because an abort can call forget and change
    // m_connections. The guarded pointers turn null for held sockets deleted in the meantime, and
    // those are not counted: two held with one gone, plus three admitted, gives 4.
    QList<QPointer<QWebSocket>> sockets = std::exchange(m_held, {});
    for (QWebSocket *socket : m_connections.keys())
        sockets.append(socket);
    int dropped = 0;
    for (const QPointer<QWebSocket> &socket : sockets) {
        if (socket) {
            socket->abort();
            ++dropped;
        }
    }
    return dropped;
}

void RealtimeHub::keepAlive()
{
    const QByteArray frame = serialize(Json {{"type", "keepalive"}});
    for (QWebSocket *socket : m_connections.keys())
        send(socket, frame);
}

} // namespace zhixiu::devserver
