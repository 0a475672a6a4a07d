#pragma once

#include "site.h"
#include "sso_hop.h"

namespace zhixiu::tqusim {

class Campus;
struct SiteSession;
struct Student;
struct Term;

// The academic-affairs system: its ticket hop, start page with calendar, timetable and grades
// pages and their data, its own login page for a missing session, and the slow, broken and
// verification variants of its data.
class JwSite : public Site
{
public:
    explicit JwSite(Campus &campus);

    SiteReply handle(const SiteRequest &request) override;

private:
    SiteReply answer(const SiteRequest &request);
    SiteReply hop(const SiteRequest &request);
    SiteReply frame(const QString &title, const SiteSession &session, const QString &main,
                    bool verification = false) const;
    SiteReply timetablePage(const SiteSession &session) const;
    SiteReply data(const SiteRequest &request, SiteSession &session) const;
    SiteReply verify(const SiteRequest &request, SiteSession &session) const;
    Term term() const;
    Student student(const SiteSession &session) const;
    bool needsVerification(const SiteSession &session) const;

    Campus &m_campus;
    SsoHop m_hop;
};

} // namespace zhixiu::tqusim
