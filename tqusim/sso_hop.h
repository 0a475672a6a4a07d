#pragma once

#include "site.h"

#include <optional>

namespace zhixiu::tqusim {

class Campus;

// The single-sign-on hop every school site has: with a service ticket it opens the site's own
// session; without one it sends the browser to the CAS login for this very address.
class SsoHop
{
public:
    SsoHop(Campus &campus, QString host)
        : m_campus(campus)
        , m_host(std::move(host))
    { }

    struct Entry
    {
        std::optional<QString> user;
        // Without a user: the CAS login when no ticket came, else the refusal given.
        SiteReply instead;
    };

    // The user of the request's ticket, if it was issued for this very address and not used.
    Entry enter(const SiteRequest &request, SiteReply refusal) const;
    // The session id behind the request's cookie, or empty.
    QString sessionOf(const SiteRequest &request, const QString &cookie) const;

private:
    Campus &m_campus;
    QString m_host;
};

} // namespace zhixiu::tqusim
