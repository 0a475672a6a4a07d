/*
 * Plays the server side of HTTP over real TCP sockets, with the caller's script deciding each
 * reply. Bytes collect per socket until a head and its declared body are complete; the parsed
 * request is then recorded and passed to the script. The reply is written at once, written byte by
 * byte, parked until release(), or never sent. A closed connection deletes its socket, which drops
 * its buffer and nulls the guarded pointers that parked and trickled replies rely on.
 */
#include "scripted_server.h"

namespace zhixiu::testing {

ScriptedServer::ScriptedServer()
    : ScriptedServer(QHostAddress::LocalHost)
{ }

ScriptedServer::ScriptedServer(const QHostAddress &address)
{
    m_server.listen(address);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this,
                    [this, socket] { m_pending.remove(socket); });
        }
    });
}

QUrl ScriptedServer::base() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_server.serverAddress().toString());
    url.setPort(m_server.serverPort());
    return url;
}

void ScriptedServer::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = m_pending[socket];
    buffer += socket->readAll();
    // The head can arrive in pieces; until the blank line shows up, the bytes stay buffered for
    // the next readyRead.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    ReceivedRequest request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // With the blank line at offset 100 and a declared length of 5, parsing waits for 100 + 4 + 5
    // = 109 bytes.
    if (buffer.size() < headEnd + 4 + length)
        return;
    request.body = buffer.mid(headEnd + 4, length);
    buffer.clear();
    received << request;

    const ScriptedReply reply = script ? script(request) : ScriptedReply {};
    if (reply.silent)
        return;
    if (reply.held) {
        m_held << socket;
        return;
    }
    answer(socket, reply);
}

void ScriptedServer::release(const ScriptedReply &reply)
{
    // The list is emptied before answering, so a second release() cannot answer the same sockets
    // again.
    const auto held = std::exchange(m_held, {});
    for (const QPointer<QTcpSocket> &socket : held)
        if (socket)
            answer(socket, reply);
}

void ScriptedServer::answer(QTcpSocket *socket, const ScriptedReply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    if (!reply.location.isEmpty())
        head += "Location: " + reply.location + "\r\n";
    // A stalled reply declares one byte more than it sends and stays open, which keeps the client
    // waiting for the rest.
    head += "Content-Length: " + QByteArray::number(reply.body.size() + (reply.stallInBody ? 1 : 0))
        + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (reply.trickleMs > 0) {
        socket->write(head);
        trickle(socket, reply.body, reply.trickleMs);
        return;
    }
    socket->write(head + reply.body);
    if (!reply.stallInBody)
        socket->disconnectFromHost();
}

// Sends one byte per step and closes on the step after the last: "abc" at 10 ms goes out at about
// 0, 10 and 20 ms and closes at 30. The guarded pointer ends the chain if the client leaves
// midway.
void ScriptedServer::trickle(QPointer<QTcpSocket> socket, QByteArray rest, int intervalMs)
{
    if (!socket)
        return;
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    socket->write(rest.left(1));
    QTimer::singleShot(intervalMs, this, [this, socket, rest, intervalMs] {
        trickle(socket, rest.mid(1), intervalMs);
    });
}

} // namespace zhixiu::testing
