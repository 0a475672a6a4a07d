#include "request_screen.h"

#include <QTcpSocket>
#include <QTimer>

namespace zhixiu::devserver {

namespace {

// A longer head is refused before it is complete.
constexpr qsizetype maxHeadBytes = 64 * 1024;
// How long a refused peer may go on sending what it meant to send: it is read and dropped, so
// the peer gets the answer rather than a reset, and then the connection is closed.
constexpr int drainMs = 5000;

// Where the head ends (after its empty line), or -1 while it is incomplete. Lines may end in
// CRLF or in a bare LF.
qsizetype headEnd(const QByteArray &data)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype newline = data.indexOf('\n', start);
        if (newline < 0)
            return -1;
        const qsizetype length = newline - start;
        if (length == 0 || (length == 1 && data.at(start) == '\r'))
            return newline + 1;
        start = newline + 1;
    }
}

std::optional<RequestHead> parseHead(const QByteArray &bytes)
{
    QByteArrayList lines = bytes.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QByteArrayList requestLine = lines.takeFirst().split(' ');
    if (requestLine.size() != 3 || requestLine.at(0).isEmpty() || requestLine.at(1).isEmpty()
        || !requestLine.at(2).startsWith("HTTP/"))
        return std::nullopt;
    RequestHead head {requestLine.at(0), requestLine.at(1), {}};
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        // Folded continuation lines are refused rather than guessed at.
        if (colon <= 0 || line.startsWith(' ') || line.startsWith('\t'))
            return std::nullopt;
        const QByteArray name = line.left(colon);
        if (name.contains(' ') || name.contains('\t'))
            return std::nullopt;
        head.fields.append({name.toLower(), line.mid(colon + 1).trimmed()});
    }
    return head;
}

} // namespace

QByteArrayList RequestHead::values(const QByteArray &name) const
{
    QByteArrayList found;
    for (const auto &[fieldName, value] : fields) {
        if (fieldName == name)
            found.append(value);
    }
    return found;
}

RequestScreen::RequestScreen(QTcpSocket *socket, QObject *httpServer, Verdict verdict,
                             int headDeadlineMs)
    : QObject(socket)
    , m_socket(socket)
    , m_httpServer(httpServer)
    , m_verdict(std::move(verdict))
{
    connect(socket, &QIODevice::readyRead, this, &RequestScreen::screen);
    // A peer that never finishes its head would otherwise hold the connection for ever.
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(headDeadlineMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_state == State::Screening)
            refuse(errorReply(408, QStringLiteral("请求头读取超时")));
    });
    m_deadline.start();
}

void RequestScreen::attach(QTcpSocket *socket, QObject *httpServer, Verdict verdict,
                           int headDeadlineMs)
{
    new RequestScreen(socket, httpServer, std::move(verdict), headDeadlineMs);
}

void RequestScreen::expectNextRequest(QTcpSocket *socket)
{
    if (auto *screen = socket->findChild<RequestScreen *>(QString(), Qt::FindDirectChildrenOnly))
        screen->m_state = State::Screening;
}

void RequestScreen::screen()
{
    if (m_state == State::Passing)
        return;
    if (m_state == State::Refused) {
        m_socket->skip(m_socket->bytesAvailable());
        return;
    }
    // Read inside a transaction: the HTTP server, which hears of the same bytes next, finds
    // nothing to read until the rollback below hands it the request from its first byte.
    if (!m_socket->isTransactionStarted())
        m_socket->startTransaction();
    if (m_head.isEmpty() && !m_deadline.isActive())
        m_deadline.start();
    m_head += m_socket->readAll();
    const qsizetype end = headEnd(m_head);
    if ((end < 0 ? m_head.size() : end) > maxHeadBytes) {
        refuse(errorReply(431, QStringLiteral("请求头过大")));
        return;
    }
    if (end < 0)
        return;
    m_deadline.stop();
    m_socket->rollbackTransaction();
    const std::optional<RequestHead> head = parseHead(m_head.left(end));
    m_head.clear();
    const std::optional<Reply> refusal
        = head ? m_verdict(*head, *m_socket) : errorReply(400, QStringLiteral("请求格式不正确"));
    if (refusal)
        refuse(*refusal);
    else
        m_state = State::Passing;
}

void RequestScreen::refuse(const Reply &reply)
{
    m_state = State::Refused;
    m_deadline.stop();
    m_head.clear();
    // The HTTP server never hears of this connection again.
    disconnect(m_socket, &QIODevice::readyRead, m_httpServer, nullptr);
    if (m_socket->isTransactionStarted())
        m_socket->commitTransaction();
    m_socket->skip(m_socket->bytesAvailable());
    m_socket->write(responseBytes(reply, true));
    QTimer::singleShot(drainMs, m_socket, [socket = m_socket] { socket->disconnectFromHost(); });
}

} // namespace zhixiu::devserver
