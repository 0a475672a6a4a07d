#pragma once

#include "scenario.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace zhixiu::tqusim {

struct Hosts
{
    QString cas = QStringLiteral("cas.tqu.test");
    QString jw = QStringLiteral("jw.tqu.test");
    QString msg = QStringLiteral("msg.tqu.test");
    QString portal = QStringLiteral("portal.tqu.test");
    // A host outside the school's sites: a browser must never reach it.
    QString offList = QStringLiteral("evil.tqu.test");

    QStringList all() const { return {cas, jw, msg, portal, offList}; }
};

struct Account
{
    QString password;
    QString displayName;
    int failures = 0;
    bool frozen = false;
};

// A session of one site (academic affairs, messages, portal) after its ticket hop.
struct SiteSession
{
    QString username;
    // Whether the academic-affairs verification overlay has been passed.
    bool verified = false;
    // Site-specific values handed out with the session (the message platform's token, ...).
    QHash<QString, QString> values;
};

// What the university remembers: accounts, the CAS tickets and every site's sessions.
class Campus
{
public:
    explicit Campus(Hosts hosts);

    const Hosts &hosts() const { return m_hosts; }
    Scenario &scenario() { return m_scenario; }

    // Back to a campus without accounts, tickets or sessions and with the default switches.
    void reset();

    void setAccount(const QString &username, const QString &password, const QString &displayName);
    Account *account(const QString &username);
    const QHash<QString, Account> &accounts() const { return m_accounts; }

    // Ticket-granting tickets (the CASTGC cookie) and single-use service tickets bound to the
    // service address they were issued for.
    QString grant(const QString &username);
    std::optional<QString> grantedUser(const QString &grantingTicket) const;
    void revokeGrant(const QString &grantingTicket);
    QString issueServiceTicket(const QString &grantingTicket, const QString &service);
    // The user of the ticket if it was issued for this service; the ticket is gone either way.
    std::optional<QString> redeem(const QString &ticket, const QString &service);

    QString openSession(const QString &host, const QString &username);
    SiteSession *session(const QString &host, const QString &id);
    void closeSession(const QString &host, const QString &id) { m_sessions[host].remove(id); }
    // Ends every session of the host (of the CAS host: every login).
    void expire(const QString &host);

    // Random lowercase hex of this many bytes.
    static QString randomHex(int bytes);
    // A random number from base up to base + 2^24, as load balancers put in cookies.
    static QString randomNumber(int base);

private:
    struct ServiceTicket
    {
        QString username;
        QString service;
    };

    Hosts m_hosts;
    Scenario m_scenario;
    QHash<QString, Account> m_accounts;
    QHash<QString, QString> m_grants;
    QHash<QString, ServiceTicket> m_serviceTickets;
    QHash<QString, QHash<QString, SiteSession>> m_sessions;
    int m_ticketCount = 0;
};

} // namespace zhixiu::tqusim
