#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <functional>

namespace zhixiu::testing {

struct ScriptedReply
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // Never answer at all; or answer the head and part of the body, then stall.
    bool silent = false;
    bool stallInBody = false;
    // Keep the answer until release() is called.
    bool held = false;
    // A "Location" header, for redirects.
    QByteArray location;
    // Send the body one byte at a time, this many milliseconds apart (0: all at once).
    int trickleMs = 0;
};

struct ReceivedRequest
{
    QByteArray method;
    QByteArray target;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// A loopback HTTP/1.1 peer that answers every request with whatever the script returns.
class ScriptedServer : public QObject
{
    Q_OBJECT

public:
    std::function<ScriptedReply(const ReceivedRequest &)> script;
    QList<ReceivedRequest> received;

    ScriptedServer();
    // Listens on `address` instead of loopback.
    explicit ScriptedServer(const QHostAddress &address);
    QUrl base() const;
    // Answers every held request with this reply.
    void release(const ScriptedReply &reply);
    int heldCount() const { return int(m_held.size()); }
    // Held requests whose connection the peer has not closed.
    int openHeldCount() const
    {
        return int(std::count_if(m_held.cbegin(), m_held.cend(),
                                 [](const QPointer<QTcpSocket> &socket) { return bool(socket); }));
    }

private:
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const ScriptedReply &reply);
    void trickle(QPointer<QTcpSocket> socket, QByteArray rest, int intervalMs);

    QMap<QTcpSocket *, QByteArray> m_pending;
    QList<QPointer<QTcpSocket>> m_held;
    // Last, so its sockets go first, while the maps they report to still exist.
    QTcpServer m_server;
};

} // namespace zhixiu::testing
