// zhixiu-tqu-sim: a simulated Tangqing University (CAS, academic affairs, message platform,
// portal and one host outside the school) on one loopback TLS port, steered by tests through a
// plain-HTTP control port.

#include "campus.h"
#include "cas_site.h"
#include "control_api.h"
#include "jw_site.h"
#include "msg_site.h"
#include "portal_site.h"
#include "request_log.h"
#include "site_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <csignal>
#include <cstdio>

using namespace zhixiu::tqusim;

namespace {

// Any page of the off-list host: what reaches it shows up in the request log.
class OffListSite : public Site
{
public:
    SiteReply handle(const SiteRequest &) override
    {
        return SiteReply::html(page(QStringLiteral("offlist")));
    }
};

int fail(const QString &text)
{
    std::fprintf(stderr, "zhixiu-tqu-sim: %s\n", qPrintable(text));
    return 2;
}

std::optional<QSslConfiguration> loadTls(const QString &certPath, const QString &keyPath,
                                         QString *error)
{
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read --tls-cert or --tls-key");
        return std::nullopt;
    }
    const QSslCertificate certificate(certFile.readAll(), QSsl::Pem);
    const QByteArray keyText = keyFile.readAll();
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        const QSslKey key(keyText, algorithm, QSsl::Pem);
        if (certificate.isNull() || key.isNull())
            continue;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(key);
        return tls;
    }
    *error = QStringLiteral("--tls-cert and --tls-key must be a PEM certificate and an "
                            "unencrypted PEM EC or RSA key");
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Tests stop the simulator with SIGTERM: its normal end, not a crash.
    std::signal(SIGTERM, [](int) { std::_Exit(0); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A simulated Tangqing University for tests."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("TLS port (0: any free one)."),
                                  QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption controlPort(
        QStringLiteral("control-port"),
        QStringLiteral("Plain-HTTP control port (0: any free one)."), QStringLiteral("N"),
        QStringLiteral("0"));
    const QCommandLineOption cert(QStringLiteral("tls-cert"), QStringLiteral("PEM certificate."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption key(QStringLiteral("tls-key"), QStringLiteral("Unencrypted PEM key."),
                                 QStringLiteral("FILE"));
    const Hosts defaults;
    const QCommandLineOption casHost(QStringLiteral("cas-host"), QStringLiteral("CAS host name."),
                                     QStringLiteral("NAME"), defaults.cas);
    const QCommandLineOption jwHost(QStringLiteral("jw-host"),
                                    QStringLiteral("Academic-affairs host name."),
                                    QStringLiteral("NAME"), defaults.jw);
    const QCommandLineOption msgHost(QStringLiteral("msg-host"),
                                     QStringLiteral("Message-platform host name."),
                                     QStringLiteral("NAME"), defaults.msg);
    const QCommandLineOption portalHost(QStringLiteral("portal-host"),
                                        QStringLiteral("Portal host name."), QStringLiteral("NAME"),
                                        defaults.portal);
    const QCommandLineOption offListHost(QStringLiteral("offlist-host"),
                                         QStringLiteral("A host outside the school."),
                                         QStringLiteral("NAME"), defaults.offList);
    parser.addOptions(
        {port, controlPort, cert, key, casHost, jwHost, msgHost, portalHost, offListHost});
    parser.process(app);

    if (!parser.isSet(cert) || !parser.isSet(key))
        return fail(QStringLiteral("--tls-cert and --tls-key are required"));
    QString error;
    const std::optional<QSslConfiguration> tls
        = loadTls(parser.value(cert), parser.value(key), &error);
    if (!tls)
        return fail(error);
    bool portOk = false;
    bool controlOk = false;
    const uint tlsPortNumber = parser.value(port).toUInt(&portOk);
    const uint controlPortNumber = parser.value(controlPort).toUInt(&controlOk);
    if (!portOk || !controlOk || tlsPortNumber > 65535 || controlPortNumber > 65535)
        return fail(QStringLiteral("--port and --control-port take a number from 0 to 65535"));

    const Hosts hosts {parser.value(casHost).toLower(), parser.value(jwHost).toLower(),
                       parser.value(msgHost).toLower(), parser.value(portalHost).toLower(),
                       parser.value(offListHost).toLower()};
    Campus campus(hosts);
    RequestLog log;
    CasSite cas(campus);
    JwSite jw(campus);
    MsgSite msg(campus);
    PortalSite portal(campus);
    OffListSite offList;
    SiteServer sites(log);
    sites.addSite(hosts.cas, &cas);
    sites.addSite(hosts.jw, &jw);
    sites.addSite(hosts.msg, &msg);
    sites.addSite(hosts.portal, &portal);
    sites.addSite(hosts.offList, &offList);
    ControlApi control(campus, log);

    const quint16 tlsPort = sites.listen(quint16(tlsPortNumber), *tls);
    const quint16 boundControl = control.listen(quint16(controlPortNumber));
    if (tlsPort == 0 || boundControl == 0) {
        std::fputs("zhixiu-tqu-sim: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::printf("listening on https://127.0.0.1:%u control http://127.0.0.1:%u\n",
                unsigned(tlsPort), unsigned(boundControl));
    std::fflush(stdout);
    return app.exec();
}
