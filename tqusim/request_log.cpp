/*
 * Turns each handled request into a record of names and a status, and gives the records back as
 * JSON. Values are dropped in add() already, so toJson() has none to filter.
 */
#include "request_log.h"

#include "site.h"

#include <QJsonObject>

namespace zhixiu::tqusim {

namespace {

QStringList keysOf(const QUrlQuery &query)
{
    QStringList keys;
    // A key that occurs twice is listed twice, in the order of the request.
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded))
        keys << key;
    return keys;
}

} // namespace

void RequestLog::add(const SiteRequest &request, int status)
{
    // QHash has no fixed order, so the names are sorted to make entries comparable between runs.
    QStringList cookieNames = request.cookies.keys();
    cookieNames.sort();
    // Filled by position: the three name lists share a type, so a swapped pair would still
    // compile.
    m_entries.append(Entry {request.host, QString::fromLatin1(request.method), request.path,
                            keysOf(request.query), cookieNames, keysOf(request.form), status});
}

QJsonArray RequestLog::toJson(const QString &host) const
{
    QJsonArray entries;
    for (const Entry &entry : m_entries) {
        if (!host.isEmpty() && entry.host != host)
            continue;
        entries.append(QJsonObject {
            {QStringLiteral("host"), entry.host},
            {QStringLiteral("method"), entry.method},
            {QStringLiteral("path"), entry.path},
            {QStringLiteral("query"), QJsonArray::fromStringList(entry.queryKeys)},
            {QStringLiteral("cookies"), QJsonArray::fromStringList(entry.cookieNames)},
            {QStringLiteral("form"), QJsonArray::fromStringList(entry.formFields)},
            {QStringLiteral("status"), entry.status},
        });
    }
    return entries;
}

} // namespace zhixiu::tqusim
