#pragma once

namespace zhixiu::devserver {

class ApiServer;
class AuthService;
class Database;

// Endpoints that let tests look inside the server; registered only with --test-control.
//   GET "/api/diagnostics/entries" (bearer): {"entries": [...]} stored for the account.
//   POST "/api/test/consume-ticket" {"ticket"}: {"username"} of the ticket, consuming it the
//   way the WebSocket does; 401 when it is unknown, used or expired.
void registerTestControlApi(ApiServer &server, AuthService &auth, Database &db);

} // namespace zhixiu::devserver
