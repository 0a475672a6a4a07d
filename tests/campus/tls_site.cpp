#include "tls_site.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <memory>

TlsSite::TlsSite(const QString &certificateDir)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(
        QSslCertificate::fromPath(certificateDir + QStringLiteral("/server.pem")).value(0));
    QFile key(certificateDir + QStringLiteral("/server-key.pem"));
    if (key.open(QIODevice::ReadOnly))
        tls.setPrivateKey(QSslKey(&key, QSsl::Ec));
    m_server.setSslConfiguration(tls);
    connect(&m_server, &QSslServer::startedEncryptionHandshake, this, [this] { ++m_connections; });
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &TlsSite::accept);
}

bool TlsSite::listen(const QHostAddress &address)
{
    return m_server.listen(address, 0);
}

quint16 TlsSite::port() const
{
    return m_server.serverPort();
}

void TlsSite::route(const QByteArray &path, Response response)
{
    m_routes.insert(path, std::move(response));
}

TlsSite::Response TlsSite::page(const QByteArray &head, const QByteArray &body,
                                QList<QByteArray> headers)
{
    Response response;
    response.headers = std::move(headers);
    response.headers << "Content-Type: text/html; charset=utf-8";
    response.body = "<!doctype html><html><head><meta charset=\"utf-8\">" + head + "</head><body>"
        + body + "</body></html>";
    return response;
}

bool TlsSite::makeCertificates(const QString &dir, const QStringList &alsoNamed)
{
    return QProcess::execute(
               QStringLiteral("bash"),
               QStringList {QStringLiteral(ZHIXIU_FIXTURES_DIR "/make_test_ca.sh"), dir,
                            QStringLiteral("cas.tqu.test"), QStringLiteral("jw.tqu.test"),
                            QStringLiteral("msg.tqu.test"), QStringLiteral("portal.tqu.test")}
                   + alsoNamed)
        == 0;
}

bool TlsSite::trustInTestHome(const QString &authorityPem)
{
    if (qgetenv("XDG_RUNTIME_DIR") != qgetenv("HOME") + "/runtime")
        return false;
    return QProcess::execute(
               QStringLiteral("bash"),
               {QStringLiteral(ZHIXIU_FIXTURES_DIR "/trust_in_nssdb.sh"), authorityPem})
        == 0;
}

void TlsSite::mapHostsForChromium(const QList<std::pair<QByteArray, quint16>> &hosts)
{
    // URLs keep port 443 (and the certificate its name); only the socket goes elsewhere.
    // QtWebEngine splits the variable at spaces outside double quotes.
    // A proxy on loopback is reached by its address, which no rule may send nowhere.
    QByteArray rules = "EXCLUDE 127.0.0.1,";
    for (const auto &[host, port] : hosts)
        rules += "MAP " + host + " 127.0.0.1:" + QByteArray::number(port) + ',';
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --host-resolver-rules=\"" + rules
                + "MAP * ~NOTFOUND\"");
}

void TlsSite::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (buffer->contains("\r\n\r\n")) {
                answer(socket, *buffer);
                buffer->clear();
            }
        });
    }
}

void TlsSite::answer(QTcpSocket *socket, const QByteArray &head)
{
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray target = requestLine.value(1);
    QByteArray host;
    for (const QByteArray &line : lines) {
        if (line.toLower().startsWith("host:"))
            host = line.mid(5).trimmed();
    }
    m_requests << QString::fromLatin1(requestLine.value(0) + ' ' + target + ' ' + host);

    const QByteArray path = target.split('?').value(0);
    const auto route = m_routes.constFind(path);
    if (route != m_routes.cend() && route->hold)
        return;
    const Response response = route != m_routes.cend() ? *route : Response {"404 Not Found"};
    QByteArray bytes = "HTTP/1.1 " + response.status + "\r\n";
    for (const QByteArray &header : response.headers)
        bytes += header + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(response.body.size())
        + "\r\nConnection: close\r\n\r\n" + response.body;
    socket->write(bytes);
    socket->disconnectFromHost();
}
