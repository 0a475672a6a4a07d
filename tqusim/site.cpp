/*
 * Gives the sites their shared tools: reading request values, building replies, filling page
 * templates, extending addresses and opening the listening port. Replies are plain data; the
 * status, headers and body set here are sent later by the server that called the site.
 */
#include "site.h"

#include <QFile>
#include <QRegularExpression>

namespace zhixiu::tqusim {

QUrl SiteRequest::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPath(path);
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

QString SiteRequest::queryValue(const QString &key) const
{
    // The first value counts when a key is repeated, and an absent key gives an empty string.
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

QString SiteRequest::formValue(const QString &key) const
{
    return form.queryItemValue(key, QUrl::FullyDecoded);
}

SiteReply SiteReply::html(const QString &page, int status)
{
    SiteReply reply;
    reply.status = status;
    reply.body = page.toUtf8();
    return reply;
}

SiteReply SiteReply::json(const QJsonDocument &document, int status)
{
    SiteReply reply;
    reply.status = status;
    reply.contentType = "application/json;charset=UTF-8";
    reply.body = document.toJson(QJsonDocument::Compact);
    return reply;
}

SiteReply SiteReply::redirect(const QUrl &location)
{
    // Percent-encodes the address for the header; the text overload sends its argument as it
    // stands, so its callers must pass one that is already encoded.
    return redirect(location.toString(QUrl::FullyEncoded));
}

SiteReply SiteReply::redirect(const QString &location)
{
    SiteReply reply;
    reply.status = 302;
    reply.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
    return reply;
}

void SiteReply::setCookie(const QString &name, const QString &value, const QByteArray &attributes)
{
    // Appended and not replaced, because each cookie needs its own header. Name "route", value
    // "ab" and "Path=/" give "route=ab; Path=/; Secure".
    headers.append(qMakePair(
        QByteArray("Set-Cookie"),
        QByteArray(name.toUtf8() + '=' + value.toUtf8() + "; " + attributes + "; Secure")));
}

void SiteReply::clearCookie(const QString &name, const QByteArray &path)
{
    // A browser drops a cookie only if the path matches the one it was set with.
    setCookie(name, QString(),
              "Path=" + path + "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

QString page(const QString &name, const QHash<QString, QString> &values)
{
    QFile file(QStringLiteral(":/pages/%1.html").arg(name));
    // Ends the process: a missing template is an error in the build, not in a request.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing page resource %s", qPrintable(name));
    QString text = QString::fromUtf8(file.readAll());
    static const QRegularExpression placeholder(
        QStringLiteral("\\{\\{([!>]?)([A-Za-z0-9_]+)\\}\\}"));
    QString result;
    qsizetype from = 0;
    // Only the template is searched, so braces inside an inserted value stay text. In "Hi
    // {{name}}!" the match starts at 3 and ends at 11; "Hi " is copied, then the value, and the
    // "!" follows after the loop.
    for (const QRegularExpressionMatch &match : placeholder.globalMatch(text)) {
        result += QStringView(text).mid(from, match.capturedStart() - from);
        const QString kind = match.captured(1);
        // A nested page is filled without values, so its own keys come out empty.
        const QString value
            = kind == u">" ? page(match.captured(2)) : values.value(match.captured(2));
        result += kind.isEmpty() ? value.toHtmlEscaped() : value;
        from = match.capturedEnd();
    }
    result += QStringView(text).mid(from);
    return result;
}

QString withQuery(const QUrl &url, const QString &key, const QString &value)
{
    // The fragment is taken off and put back last: "/b?x=1#t" with key "k" and value "a b" becomes
    // "/b?x=1&k=a%20b#t". The key is inserted unencoded.
    QString text = url.toString(QUrl::RemoveFragment | QUrl::FullyEncoded);
    text += (url.hasQuery() ? QLatin1Char('&') : QLatin1Char('?')) + key + QLatin1Char('=')
        + QString::fromLatin1(QUrl::toPercentEncoding(value));
    if (url.hasFragment())
        text += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
    return text;
}

quint16 listenOnLoopback(QAbstractHttpServer &server, QTcpServer *listener, quint16 port)
{
    // Takes over the listener, which must come from new. Listening comes before bind(), which
    // expects a server that already listens; port 0 lets the system pick one, hence the return of
    // the real port.
    if (!listener->listen(QHostAddress::LocalHost, port)) {
        delete listener;
        return 0;
    }
    server.bind(listener);
    return listener->serverPort();
}

} // namespace zhixiu::tqusim
