#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace zhixiu::tqusim {

struct SiteRequest;

// What reached the sites, for tests to count and to prove what never arrived. It keeps names
// only: no query, form or cookie value, so no password, ticket or session can end up in it.
class RequestLog
{
public:
    void add(const SiteRequest &request, int status);
    void clear() { m_entries.clear(); }
    // Every entry in arrival order; only those of one host when it is given.
    QJsonArray toJson(const QString &host = {}) const;

private:
    struct Entry
    {
        QString host;
        QString method;
        QString path;
        QStringList queryKeys;
        QStringList cookieNames;
        QStringList formFields;
        // 0 when the site never answered.
        int status;
    };

    QList<Entry> m_entries;
};

} // namespace zhixiu::tqusim
