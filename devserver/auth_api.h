#pragma once

namespace zhixiu::devserver {

class AccountStorage;
class ApiServer;
class AuthService;

// "/api/auth/…": options (registration as the whole-service policy says), sign-in and sign-out,
// identity, password change, WebSocket tickets.
void registerAuthApi(ApiServer &server, AuthService &auth, AccountStorage &accounts);

} // namespace zhixiu::devserver
