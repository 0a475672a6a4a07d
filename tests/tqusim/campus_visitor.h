#pragma once

#include "tqu_sim_process.h"

#include <QHash>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>

#include <optional>

namespace zhixiu::testing {

// What the CAS login page's script does to the password before posting it.
QString encryptCasPassword(const QString &plain, const QString &salt);
// The value attribute of the element with this id in a page's markup.
QString inputValue(const QString &page, const QString &id);
QUrl casLoginUrl(const QString &service);

// A browser in miniature over the simulator: it keeps each host's cookies and sends those whose
// path fits; it follows no redirect by itself.
class CampusVisitor
{
public:
    explicit CampusVisitor(TquSimProcess &sim)
        : m_sim(sim)
    { }

    TquSimProcess::SiteReply open(const QUrl &url,
                                  const std::optional<QByteArray> &form = std::nullopt);
    QString cookie(const QString &host, const QByteArray &name) const;

    // Opens the login page and posts it filled in the way its own submit button does.
    TquSimProcess::SiteReply logIn(const QString &service, const QString &user,
                                   const QString &typed, const QString &extraFields = {});
    // The form the submit button posts for this login page; extraFields are appended as given.
    static QByteArray loginForm(const QString &page, const QString &user, const QString &typed,
                                const QString &extraFields = {});

private:
    TquSimProcess &m_sim;
    QHash<QString, QList<QNetworkCookie>> m_cookies;
};

} // namespace zhixiu::testing
