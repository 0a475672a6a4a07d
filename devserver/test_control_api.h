#pragma once

namespace zhixiu::devserver {

class ApiServer;
class AuthService;
class Conversation;
class Database;
class Outage;
class RealtimeHub;

// Endpoints that let tests look inside the server and inject faults; registered only with
// --test-control. Routes under "/api/test/" keep answering during an outage.
//   GET "/api/diagnostics/entries" (bearer): {"entries": [...]} stored for the account.
//   POST "/api/test/consume-ticket" {"ticket"}: {"username"} of the ticket, consuming it the
//   way the WebSocket does; 401 when it is unknown, used or expired.
//   POST "/api/test/drop-sockets" {}: {"dropped"}; every live connection is cut.
//   POST "/api/test/outage" {"seconds"}: no answers on HTTP or WebSocket for that long.
//   POST "/api/test/service-error" {"message": text or null} (bearer): a "service.error".
//   POST "/api/test/new-timeline" {} (bearer): {"timeline_id"} of the account's new timeline.
//   POST "/api/test/quota" {"limit": n or null, "requires_binding"} (bearer): the account's
//   "message_quota" afterwards.
//   POST "/api/test/seed-messages" {"count", "author"} (bearer): {"cursor"} after adding that
//   many plain messages.
struct TestControl
{
    AuthService &auth;
    Database &db;
    Conversation &conversation;
    RealtimeHub &hub;
    Outage &outage;
};

void registerTestControlApi(ApiServer &server, const TestControl &control);

} // namespace zhixiu::devserver
