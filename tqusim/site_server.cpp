/*
 * Connects Qt's HTTP server to the simulated sites. handleRequest() turns the request into a
 * SiteRequest, picks the site by host name, logs the outcome and then delivers the reply at once,
 * after a delay or not at all. Many sites can share one port this way, since the Host header alone
 * selects the handler.
 */
#include "site_server.h"

#include "request_log.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QMetaEnum>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

namespace zhixiu::tqusim {

namespace {

QByteArray methodName(QHttpServerRequest::Method method)
{
    // Turns Qt's enum name into the wire form, "Post" into "POST", which is what isPost() compares
    // with.
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method)))
        .toUpper();
}

QByteArray header(const QHttpServerRequest &request, const QByteArray &name)
{
    for (const auto &[key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// "cas.tqu.test:443" and "CAS.tqu.test" both name cas.tqu.test.
QString hostName(const QByteArray &host)
{
    // The colon counts as a port separator only after a closing bracket: "[::1]:443" loses its
    // port, while "[::1]" stays whole.
    const qsizetype colon = host.lastIndexOf(':');
    const QByteArray name = colon > host.lastIndexOf(']') ? host.left(colon) : host;
    return QString::fromLatin1(name).toLower();
}

QHash<QString, QString> cookiesOf(const QByteArray &header)
{
    QHash<QString, QString> cookies;
    for (const QByteArray &piece : header.split(';')) {
        const qsizetype equals = piece.indexOf('=');
        // Splits at the first "=", so "a=b=c" gives "a" the value "b=c". Pieces without a name or
        // without "=" are skipped, and a repeated name keeps its last value.
        if (equals > 0)
            cookies.insert(QString::fromUtf8(piece.left(equals).trimmed()),
                           QString::fromUtf8(piece.mid(equals + 1).trimmed()));
    }
    return cookies;
}

// A form encodes a blank as "+"; QUrlQuery only knows "%20".
QUrlQuery formQuery(const QByteArray &encoded)
{
    QByteArray text = encoded;
    // Done before parsing: a real plus sign arrives as "%2B" and is not touched, so "a+b%2Bc"
    // decodes to "a b+c".
    text.replace('+', "%20");
    return QUrlQuery(QString::fromLatin1(text));
}

} // namespace

SiteServer::SiteServer(RequestLog &log, QObject *parent)
    : QAbstractHttpServer(parent)
    , m_log(log)
{ }

quint16 SiteServer::listen(quint16 port, const QSslConfiguration &tls)
{
    // The parent frees the server later, unless listening fails and listenOnLoopback() deletes it
    // at once.
    auto *server = new QSslServer(this);
    server->setSslConfiguration(tls);
    return listenOnLoopback(*this, server, port);
}

bool SiteServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    SiteRequest site;
    site.host = hostName(header(request, "host"));
    site.method = methodName(request.method());
    site.path = request.url().path();
    site.query = formQuery(request.url().query(QUrl::FullyEncoded).toLatin1());
    site.cookies = cookiesOf(header(request, "cookie"));
    site.body = request.body();
    // A prefix test, since the type may be followed by a charset. For other types the form stays
    // empty and the site can still read the raw body.
    if (header(request, "content-type").startsWith("application/x-www-form-urlencoded"))
        site.form = formQuery(site.body);

    Site *handler = m_sites.value(site.host);
    SiteReply reply = handler
        ? handler->handle(site)
        : SiteReply::html(QStringLiteral("<h1>421 Misdirected Request</h1>"), 421);
    // Logged before anything is sent, so a client that has its answer can rely on the entry being
    // there. A delayed reply is logged now, with its final status.
    m_log.add(site, reply.delivery == SiteReply::Delivery::Never ? 0 : reply.status);

    switch (reply.delivery) {
    case SiteReply::Delivery::Never:
        // Entries whose socket is gone have become null and are cleared out before the new one is
        // added. Returning true tells Qt the request is handled, so the connection stays open
        // without an answer.
        m_held.removeAll(nullptr);
        m_held.append(socket);
        return true;
    case SiteReply::Delivery::Delayed: {
        // The client may hang up during the delay; the guarded pointer is then null and nothing is
        // sent. The reply is captured by value because the local one is gone when the timer fires.
        const QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(reply.delayMs, this, [this, guarded, reply] {
            if (guarded)
                sendLater(guarded, reply);
        });
        return true;
    }
    case SiteReply::Delivery::Whole:
        break;
    }
    QHttpServerResponse response(reply.contentType, reply.body,
                                 static_cast<QHttpServerResponse::StatusCode>(reply.status));
    // Added one by one so that several Set-Cookie headers all survive.
    for (const auto &[name, value] : reply.headers)
        response.addHeader(name, value);
    response.write(makeResponder(request, socket));
    return true;
}

void SiteServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

void SiteServer::sendLater(QTcpSocket *socket, const SiteReply &reply)
{
    // Writes the response by hand, as only the socket and the reply are kept over the delay. The
    // length counts the bytes of the body, and disconnectFromHost() closes only after the pending
    // data is written.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Delayed\r\nContent-Type: "
        + reply.contentType + "\r\nContent-Length: " + QByteArray::number(reply.body.size())
        + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    socket->write(head + "\r\n" + reply.body);
    socket->disconnectFromHost();
}

} // namespace zhixiu::tqusim
