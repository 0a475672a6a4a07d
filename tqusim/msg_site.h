#pragma once

#include "site.h"
#include "sso_hop.h"

namespace zhixiu::tqusim {

class Campus;

// The 智慧青棠 message platform: its CAS hop hands the browser a message session id,
// "JESSIONID", in the query or in the fragment of its start page, which may also wipe it from
// the address bar; the page's script keeps it as the "csid" cookie its API wants.
class MsgSite : public Site
{
public:
    explicit MsgSite(Campus &campus);

    SiteReply handle(const SiteRequest &request) override;

private:
    SiteReply hop(const SiteRequest &request);
    SiteReply messages(const SiteRequest &request, const QString &session) const;

    Campus &m_campus;
    SsoHop m_hop;
};

} // namespace zhixiu::tqusim
