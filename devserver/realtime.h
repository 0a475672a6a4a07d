#pragma once

#include "database.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocketProtocol>

class QWebSocket;

namespace zhixiu::devserver {

class ApiServer;
class AuthService;
class Conversation;
class Outage;

// The live connections of "/api/chat/ws". A socket is admitted with a one-time ticket and a
// cursor ("after_seq"); it then gets "sync.ready", the events it missed, every new event of
// its account's timeline, a fresh "sync.ready" whenever the companion's state changes,
// {"type":"pong"} for each "ping", and {"type":"keepalive"} now and then so a quiet but
// healthy connection is not taken for a dead one.
class RealtimeHub : public QObject
{
    Q_OBJECT

public:
    RealtimeHub(ApiServer &server, AuthService &auth, Conversation &conversation, Outage &outage,
                int keepaliveMs, QObject *parent = nullptr);
    ~RealtimeHub() override;

    // Cuts every connection without a closing handshake, as a failing network would; returns
    // how many there were.
    int dropAll();
    // Closes the account's connections after its sessions were revoked; reconnecting needs a
    // ticket, which the revoked token no longer gets.
    void signOut(qint64 accountId);

private:
    struct Connection
    {
        Account account;
        QString timelineId;
    };

    void acceptPending();
    void admit(QWebSocket *socket);
    // Closes with a closing handshake; the socket gets no more frames.
    void retire(QWebSocket *socket, QWebSocketProtocol::CloseCode code, const QString &reason);
    void forget(QWebSocket *socket);
    void send(QWebSocket *socket, const QByteArray &frame);
    void publish(qint64 accountId, const QString &timelineId, const QByteArray &frame);
    void publishState(qint64 accountId);
    void closeAccount(qint64 accountId);
    void closeSockets(qint64 accountId, QWebSocketProtocol::CloseCode code, const QString &reason);
    void keepAlive();

    ApiServer &m_server;
    AuthService &m_auth;
    Conversation &m_conversation;
    Outage &m_outage;
    QHash<QWebSocket *, Connection> m_connections;
    // Sockets that arrived during an outage: never admitted, cut when it ends.
    QList<QPointer<QWebSocket>> m_held;
    QTimer m_keepalive;
};

} // namespace zhixiu::devserver
