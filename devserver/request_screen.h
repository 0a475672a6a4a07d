#pragma once

#include "api_request.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>

#include <functional>
#include <optional>

class QTcpSocket;

namespace zhixiu::devserver {

// The start of a request as it arrived: the request line and the header fields.
struct RequestHead
{
    QByteArray method;
    QByteArray target;
    // Names in lower case, in arrival order.
    QList<QPair<QByteArray, QByteArray>> fields;

    QByteArrayList values(const QByteArray &name) const;
};

// Reads the head of each request on a connection before QAbstractHttpServer reads any of the
// request, which it would otherwise buffer in full, body and all, before anyone could look at
// it. A head the verdict refuses is answered at once and the rest of the request is dropped
// unread.
class RequestScreen : public QObject
{
    Q_OBJECT

public:
    // A refusal of the head, or nothing to let the request through.
    using Verdict = std::function<std::optional<Reply>(const RequestHead &, const QTcpSocket &)>;

    // Must run before the HTTP server connects to the socket, so the screen hears of each
    // arrival first; httpServer is the receiver of the HTTP server's own connections. A head
    // not complete headDeadlineMs after the connection or its first byte is answered 408.
    static void attach(QTcpSocket *socket, QObject *httpServer, Verdict verdict,
                       int headDeadlineMs);
    // The HTTP server has taken the current request in full; the next bytes start another.
    static void expectNextRequest(QTcpSocket *socket);

private:
    enum class State { Screening, Passing, Refused };

    RequestScreen(QTcpSocket *socket, QObject *httpServer, Verdict verdict, int headDeadlineMs);
    void screen();
    void refuse(const Reply &reply);

    QTcpSocket *m_socket;
    QObject *m_httpServer;
    Verdict m_verdict;
    State m_state = State::Screening;
    QByteArray m_head;
    QTimer m_deadline;
};

} // namespace zhixiu::devserver
