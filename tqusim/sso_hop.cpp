/*
 * Trades a ticket in the query for a user through Campus, or gives the reply to send instead;
 * session cookies are checked against the same Campus, per host.
 */
#include "sso_hop.h"

#include "campus.h"

namespace zhixiu::tqusim {

SsoHop::Entry SsoHop::enter(const SiteRequest &request, SiteReply refusal) const
{
    // The address the ticket must have been issued for: this request without "ticket".
    SiteRequest withoutTicket = request;
    withoutTicket.query.removeAllQueryItems(QStringLiteral("ticket"));
    // Sent to the login as "service" and later passed to redeem, so both uses must keep the same
    // encoding.
    const QString service = withoutTicket.url().toString(QUrl::FullyEncoded);
    const QString ticket = request.queryValue(QStringLiteral("ticket"));
    if (ticket.isEmpty()) {
        QUrl login;
        login.setScheme(QStringLiteral("https"));
        login.setHost(m_campus.hosts().cas);
        login.setPath(QStringLiteral("/authserver/login"));
        return {std::nullopt,
                SiteReply::redirect(withQuery(login, QStringLiteral("service"), service))};
    }
    const std::optional<QString> user = m_campus.redeem(ticket, service);
    return {user, user ? SiteReply() : std::move(refusal)};
}

QString SsoHop::sessionOf(const SiteRequest &request, const QString &cookie) const
{
    const QString id = request.cookie(cookie);
    // An id that Campus has no session for under this host is dropped, so a stale cookie reads as
    // empty.
    return m_campus.session(m_host, id) ? id : QString();
}

} // namespace zhixiu::tqusim
