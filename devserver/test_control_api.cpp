#include "test_control_api.h"

#include "api_server.h"

namespace zhixiu::devserver {

void registerTestControlApi(ApiServer &server, AuthService &auth, Database &db)
{
    using Method = ApiServer::Method;

    server.route(Method::Get, QStringLiteral("/api/diagnostics/entries"), Access::Bearer,
                 [&db](ApiRequest &request) -> Reply {
                     Json entries = Json::array();
                     for (const DiagnosticEntry &entry : db.diagnosticEntries(request.account().id))
                         entries.push_back(Json {{"session", jsonText(entry.session)},
                                                 {"id", jsonText(entry.id)},
                                                 {"at", entry.at},
                                                 {"data", Json::parse(entry.data.toStdString())}});
                     return Json {{"entries", std::move(entries)}};
                 });

    server.route(Method::Post, QStringLiteral("/api/test/consume-ticket"), Access::Public,
                 [&auth](ApiRequest &request) -> Reply {
                     const QString ticket = textMember(request.jsonObject(), "ticket");
                     const std::optional<Account> account = auth.consumeTicket(ticket);
                     if (!account)
                         throw ApiError(401, QStringLiteral("票据无效或已过期"));
                     return Json {{"username", jsonText(account->username)}};
                 });
}

} // namespace zhixiu::devserver
