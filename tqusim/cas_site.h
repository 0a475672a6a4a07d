#pragma once

#include "site.h"

namespace zhixiu::tqusim {

class Campus;
struct SiteSession;

// The unified identity authentication: the login page with its own password script, captcha,
// slider and second factor variants, ticket-granting cookie, service tickets and logout.
class CasSite : public Site
{
public:
    explicit CasSite(Campus &campus)
        : m_campus(campus)
    { }

    SiteReply handle(const SiteRequest &request) override;

    // Undoes what the page's script makes of a password before posting it: the password behind
    // eight random characters, mixed byte by byte with the page's salt, in Base64.
    static QString decryptPassword(const QString &encrypted, const QString &salt);

private:
    // The browser's CAS session (a login form in progress), opened when it has none.
    SiteSession &browserSession(const SiteRequest &request, SiteReply &reply);
    SiteReply showLogin(const SiteRequest &request);
    SiteReply submitLogin(const SiteRequest &request);
    SiteReply loginForm(const SiteRequest &request, const SiteReply &reply, SiteSession &session,
                        const QString &error, int status = 200);
    SiteReply refuse(const SiteRequest &request, const SiteReply &reply, SiteSession &session,
                     const QString &error);
    SiteReply grantLogin(SiteReply reply, const QString &username, const QString &service);
    SiteReply sliderVerify(const SiteRequest &request);
    SiteReply secondFactor(const SiteRequest &request);
    SiteReply logout(const SiteRequest &request);
    SiteReply serviceValidate(const SiteRequest &request);
    SiteReply captchaImage() const;

    Campus &m_campus;
};

} // namespace zhixiu::tqusim
