#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslServer>
#include <QStringList>

#include <utility>

// A TLS listener (on loopback unless told otherwise) standing in for the campus sites: it answers
// the paths given to it (any other with 404) and records what reached it, so a test can tell that a
// refused navigation never left the browser.
class TlsSite : public QObject
{
public:
    struct Response
    {
        QByteArray status = "200 OK";
        QList<QByteArray> headers;
        QByteArray body;
        // Never answered: the request stays open until the client gives up on it.
        bool hold = false;
    };

    // `certificateDir` holds server.pem and server-key.pem (tests/fixtures/make_test_ca.sh).
    explicit TlsSite(const QString &certificateDir);

    bool listen(const QHostAddress &address = QHostAddress::LocalHost);
    quint16 port() const;
    // Answers GET requests for `path` (query ignored).
    void route(const QByteArray &path, Response response);
    // "GET /path host" for every request, in order.
    const QStringList &requests() const { return m_requests; }
    // Every TCP connection, also those that never became a TLS request.
    int connections() const { return m_connections; }

    // Makes a throw-away authority and a leaf for the four campus names and `alsoNamed` in
    // `dir`.
    static bool makeCertificates(const QString &dir, const QStringList &alsoNamed = {});
    // Trusts the authority in $HOME/.pki/nssdb, where Chromium looks. Only in a test runner's
    // throw-away HOME: refuses otherwise.
    static bool trustInTestHome(const QString &authorityPem);

    // Sends each "host:port" to the loopback port given and every other name but 127.0.0.1
    // nowhere. Chromium reads its flags once, when the first profile starts the engine: call it
    // before.
    static void mapHostsForChromium(const QList<std::pair<QByteArray, quint16>> &hosts);

    // An HTML page in UTF-8 with the given head and body.
    static Response page(const QByteArray &head, const QByteArray &body,
                         QList<QByteArray> headers = {});

private:
    void accept();
    void answer(QTcpSocket *socket, const QByteArray &head);

    QSslServer m_server;
    QHash<QByteArray, Response> m_routes;
    QStringList m_requests;
    int m_connections = 0;
};
