#pragma once

#include "site.h"
#include "sso_hop.h"

namespace zhixiu::tqusim {

class Campus;

// The 智慧青棠 portal: its CAS hop, the home page, the empty-classroom entry (which can be
// switched to lead elsewhere) and the API behind it. Part of its session comes as cookies
// its pages' scripts set.
class PortalSite : public Site
{
public:
    explicit PortalSite(Campus &campus);

    SiteReply handle(const SiteRequest &request) override;

private:
    SiteReply hop(const SiteRequest &request);
    SiteReply portalPage(const QString &session, bool emptyRooms) const;
    SiteReply rooms(const SiteRequest &request, const QString &session) const;

    Campus &m_campus;
    SsoHop m_hop;
};

} // namespace zhixiu::tqusim
