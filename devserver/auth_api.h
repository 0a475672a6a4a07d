#pragma once

namespace zhixiu::devserver {

class ApiServer;
class AuthService;

// "/api/auth/…": options, sign-in and sign-out, identity, password change, WebSocket tickets.
void registerAuthApi(ApiServer &server, AuthService &auth, bool registrationEnabled);

} // namespace zhixiu::devserver
