/*
 * Answers whether an account should upload diagnostics and under which session, and stores
 * uploaded batches that name that session. Both handlers get the session from sessionOf(), which
 * creates it on first use and keeps it in memory. Malformed input is an error 400, while a batch
 * refused for its session or a switched-off account gets a normal reply with "accepted" false.
 */
#include "diagnostics_api.h"

#include "api_server.h"
#include "secrets.h"

#include <vector>

namespace zhixiu::devserver {

namespace {

// The types are checked before the values are read, so a wrong type ends as a 400. Members other
// than id, at and data are dropped.
DiagnosticEntry readEntry(const Json &entry, const QString &session)
{
    if (!entry.is_object())
        throw ApiError(400, QStringLiteral("诊断记录必须是 JSON 对象"));
    const auto id = entry.find("id");
    const auto at = entry.find("at");
    const auto data = entry.find("data");
    if (id == entry.end() || !id->is_string() || at == entry.end() || !at->is_number()
        || data == entry.end() || !data->is_object())
        throw ApiError(400, QStringLiteral("诊断记录需要文本 id、数值 at 和对象 data"));
    return DiagnosticEntry {session, fromJsonText(*id), at->get<double>(), serialize(*data)};
}

} // namespace

DiagnosticsApi::DiagnosticsApi(Database &db)
    : m_db(db)
{ }

void DiagnosticsApi::registerRoutes(ApiServer &server)
{
    server.route(ApiServer::Method::Get, QStringLiteral("/api/diagnostics"), Access::Bearer,
                 [this](ApiRequest &request) { return state(request); });
    server.route(ApiServer::Method::Post, QStringLiteral("/api/diagnostics"), Access::Bearer,
                 [this](ApiRequest &request) { return upload(request); });
}

QString DiagnosticsApi::sessionOf(const Account &account)
{
    auto it = m_sessions.find(account.id);
    if (it == m_sessions.end())
        it = m_sessions.insert(account.id, randomHex(16));
    return *it;
}

Reply DiagnosticsApi::state(ApiRequest &request)
{
    const Account &account = request.account();
    if (!account.diagnostics)
        return Json {{"enabled", false}, {"session", ""}};
    return Json {{"enabled", true}, {"session", jsonText(sessionOf(account))}};
}

Reply DiagnosticsApi::upload(ApiRequest &request)
{
    const Json body = request.jsonObject();
    const QString session = textMember(body, "session");
    const Json &events = arrayMember(body, "events");
    // Exactly 100 entries pass; 101 are refused before any is read.
    if (events.size() > maxBatchEntries)
        throw ApiError(400, QStringLiteral("每批最多 %1 条诊断记录").arg(maxBatchEntries));
    std::vector<DiagnosticEntry> entries;
    entries.reserve(events.size());
    // All entries are read before anything is stored, so one bad entry rejects the whole batch.
    for (const Json &event : events)
        entries.push_back(readEntry(event, session));

    const Account &account = request.account();
    if (!account.diagnostics)
        return Json {{"enabled", false}, {"session", ""}, {"accepted", false}};
    const QString current = sessionOf(account);
    // The reply carries the current session, so the client can see which one is valid.
    if (session != current)
        return Json {{"enabled", true}, {"session", jsonText(current)}, {"accepted", false}};
    // Sending the same batch again is accepted too, as known entry ids are skipped.
    m_db.insertDiagnosticEntries(account.id, entries);
    return Json {{"enabled", true}, {"session", jsonText(current)}, {"accepted", true}};
}

} // namespace zhixiu::devserver
