#pragma once

#include "site.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QPointer>
#include <QSslConfiguration>

namespace zhixiu::tqusim {

class RequestLog;

// The one TLS listener of all the school's sites: the Host header (without its port) picks the
// site; a host it does not serve gets 421.
class SiteServer : public QAbstractHttpServer
{
    Q_OBJECT

public:
    SiteServer(RequestLog &log, QObject *parent = nullptr);

    void addSite(const QString &host, Site *site) { m_sites.insert(host, site); }
    // Listens on 127.0.0.1; the port, or 0 when it cannot.
    quint16 listen(quint16 port, const QSslConfiguration &tls);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void sendLater(QTcpSocket *socket, const SiteReply &reply);

    RequestLog &m_log;
    QHash<QString, Site *> m_sites;
    // Connections the university never answers; they stay open until the client gives up.
    QList<QPointer<QTcpSocket>> m_held;
};

} // namespace zhixiu::tqusim
