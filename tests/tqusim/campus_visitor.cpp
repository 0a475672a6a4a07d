/*
 * Plays a browser against the simulator: a request sends the cookies kept for its host, and the
 * reply's cookies update that store before the caller gets the reply. A login is two such
 * requests, a fetch of the page and a post of the form, so cookies the page sets travel with the
 * form, whose salt and tokens are read from the page's markup.
 */
#include "campus_visitor.h"

#include <QRegularExpression>

namespace zhixiu::testing {

namespace {

QString encode(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

QString encryptCasPassword(const QString &plain, const QString &salt)
{
    // The page puts eight random characters first; any eight do.
    QByteArray bytes = "xY3kP9qZ" + plain.toUtf8();
    // The salt must not be empty, as its length is the divisor below.
    const QByteArray key = salt.toUtf8();
    // The key repeats: with a 16-byte salt, byte 16 meets key byte 0 again.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(bytes.at(i) ^ key.at(i % key.size()));
    return QString::fromLatin1(bytes.toBase64());
}

QString inputValue(const QString &page, const QString &id)
{
    // Needs id before value within one tag; no match gives an empty string.
    const QRegularExpression pattern(
        QStringLiteral("id=\"%1\"[^>]*value=\"([^\"]*)\"").arg(QRegularExpression::escape(id)));
    return pattern.match(page).captured(1);
}

QUrl casLoginUrl(const QString &service)
{
    return QUrl(QStringLiteral("https://cas.tqu.test/authserver/login?service=") + encode(service));
}

TquSimProcess::SiteReply CampusVisitor::open(const QUrl &url, const std::optional<QByteArray> &form)
{
    QByteArrayList sent;
    for (const QNetworkCookie &cookie : m_cookies.value(url.host())) {
        // A plain prefix test: "/authserver/" fits "/authserver/login" but not "/xtgl/".
        if (url.path().startsWith(cookie.path()))
            sent << cookie.name() + '=' + cookie.value();
    }
    TquSimProcess::SiteReply reply = m_sim.site(url, sent.join("; "), form);
    QList<QNetworkCookie> &kept = m_cookies[url.host()];
    for (QNetworkCookie cookie : reply.cookies) {
        if (cookie.path().isEmpty())
            cookie.setPath(QStringLiteral("/"));
        // Identity is name, domain and path, so the default path must be set first.
        kept.removeIf([&](const QNetworkCookie &old) { return old.hasSameIdentifier(cookie); });
        // An empty value deletes the cookie.
        if (!cookie.value().isEmpty())
            kept.append(cookie);
    }
    return reply;
}

QString CampusVisitor::cookie(const QString &host, const QByteArray &name) const
{
    for (const QNetworkCookie &cookie : m_cookies.value(host)) {
        if (cookie.name() == name)
            return QString::fromUtf8(cookie.value());
    }
    return {};
}

TquSimProcess::SiteReply CampusVisitor::logIn(const QString &service, const QString &user,
                                              const QString &typed, const QString &extraFields)
{
    const QString page = open(casLoginUrl(service)).text();
    return open(casLoginUrl(service), loginForm(page, user, typed, extraFields));
}

QByteArray CampusVisitor::loginForm(const QString &page, const QString &user, const QString &typed,
                                    const QString &extraFields)
{
    const QString salt = inputValue(page, QStringLiteral("pwdEncryptSalt"));
    // One arg() call fills all four places; chained calls would take an encoded "%2B" for place
    // %2.
    QString form = QStringLiteral("username=%1&password=%2&execution=%3&lt=%4&_eventId=submit"
                                  "&cllt=userNameLogin&dllt=generalLogin")
                       .arg(encode(user), encode(encryptCasPassword(typed, salt)),
                            encode(inputValue(page, QStringLiteral("execution"))),
                            encode(inputValue(page, QStringLiteral("lt"))));
    if (!extraFields.isEmpty())
        form += QLatin1Char('&') + extraFields;
    return form.toUtf8();
}

} // namespace zhixiu::testing
