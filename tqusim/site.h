#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

namespace zhixiu::tqusim {

// One request as a site sees it: the host without its port, the path, the decoded query and
// form, and the cookies by name.
struct SiteRequest
{
    QString host;
    QByteArray method;
    QString path;
    QUrlQuery query;
    QUrlQuery form;
    QHash<QString, QString> cookies;
    QByteArray body;

    // The address the browser asked for, as https with this host and without the port.
    QUrl url() const;
    // A query or form value decoded as an HTML form encodes it; empty when absent.
    QString queryValue(const QString &key) const;
    QString formValue(const QString &key) const;
    QString cookie(const QString &name) const { return cookies.value(name); }
    bool isPost() const { return method == "POST"; }
};

struct SiteReply
{
    int status = 200;
    QByteArray contentType = "text/html; charset=utf-8";
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // A slow or dead university: no answer at all, or the answer only after delayMs.
    enum class Delivery { Whole, Never, Delayed };
    Delivery delivery = Delivery::Whole;
    int delayMs = 0;

    static SiteReply html(const QString &page, int status = 200);
    static SiteReply json(const QJsonDocument &document, int status = 200);
    static SiteReply redirect(const QUrl &location);
    static SiteReply redirect(const QString &location);

    // attributes such as "Path=/; HttpOnly"; Secure is added on every cookie of these https sites.
    void setCookie(const QString &name, const QString &value, const QByteArray &attributes);
    void clearCookie(const QString &name, const QByteArray &path);
};

// A site behind one host name.
class Site
{
public:
    virtual ~Site() = default;
    virtual SiteReply handle(const SiteRequest &request) = 0;
};

// A page from the resources (":/pages/NAME.html") with "{{key}}" replaced by the escaped value,
// "{{!key}}" by the raw one (pieces of markup the sites compose) and "{{>name}}" by the page
// of that name (parts that pages share).
QString page(const QString &name, const QHash<QString, QString> &values = {});

// Puts the listener on 127.0.0.1 and under the server; the port, or 0 (listener deleted) when
// it cannot listen.
quint16 listenOnLoopback(QAbstractHttpServer &server, QTcpServer *listener, quint16 port);

// The address with "key=value" added to its query, before any fragment.
QString withQuery(const QUrl &url, const QString &key, const QString &value);

} // namespace zhixiu::tqusim
