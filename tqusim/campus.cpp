#include "campus.h"

#include <QRandomGenerator>
#include <QUrl>

namespace zhixiu::tqusim {

namespace {

// One spelling per address, so that "%3A" and ":" name the same service.
QString normalService(const QString &service)
{
    return QUrl(service).toString(QUrl::FullyEncoded | QUrl::NormalizePathSegments);
}

} // namespace

Campus::Campus(Hosts hosts)
    : m_hosts(std::move(hosts))
{ }

void Campus::reset()
{
    m_scenario.reset();
    m_accounts.clear();
    m_grants.clear();
    m_serviceTickets.clear();
    m_sessions.clear();
}

void Campus::setAccount(const QString &username, const QString &password,
                        const QString &displayName)
{
    m_accounts.insert(username, Account {password, displayName, 0, false});
}

Account *Campus::account(const QString &username)
{
    const auto it = m_accounts.find(username);
    return it == m_accounts.end() ? nullptr : &it.value();
}

QString Campus::grant(const QString &username)
{
    const QString ticket = QStringLiteral("TGT-%1-%2-cas").arg(++m_ticketCount).arg(randomHex(20));
    m_grants.insert(ticket, username);
    return ticket;
}

std::optional<QString> Campus::grantedUser(const QString &grantingTicket) const
{
    const auto it = m_grants.constFind(grantingTicket);
    if (it == m_grants.constEnd())
        return std::nullopt;
    return it.value();
}

void Campus::revokeGrant(const QString &grantingTicket)
{
    m_grants.remove(grantingTicket);
}

QString Campus::issueServiceTicket(const QString &grantingTicket, const QString &service)
{
    const QString ticket = QStringLiteral("ST-%1-%2-cas").arg(++m_ticketCount).arg(randomHex(12));
    m_serviceTickets.insert(ticket,
                            ServiceTicket {m_grants.value(grantingTicket), normalService(service)});
    return ticket;
}

std::optional<QString> Campus::redeem(const QString &ticket, const QString &service)
{
    const auto it = m_serviceTickets.find(ticket);
    if (it == m_serviceTickets.end())
        return std::nullopt;
    const ServiceTicket issued = it.value();
    m_serviceTickets.erase(it);
    if (issued.service != normalService(service))
        return std::nullopt;
    return issued.username;
}

QString Campus::openSession(const QString &host, const QString &username)
{
    const QString id = randomHex(16).toUpper();
    m_sessions[host].insert(id, SiteSession {username, false, {}});
    return id;
}

SiteSession *Campus::session(const QString &host, const QString &id)
{
    auto sessions = m_sessions.find(host);
    if (sessions == m_sessions.end())
        return nullptr;
    const auto it = sessions->find(id);
    return it == sessions->end() ? nullptr : &it.value();
}

void Campus::expire(const QString &host)
{
    m_sessions.remove(host);
    if (host == m_hosts.cas)
        m_grants.clear();
}

QString Campus::randomHex(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    for (char &byte : data)
        byte = char(QRandomGenerator::global()->bounded(256));
    return QString::fromLatin1(data.toHex());
}

QString Campus::randomNumber(int base)
{
    return QString::number(base + int(QRandomGenerator::global()->bounded(1 << 24)));
}

} // namespace zhixiu::tqusim
