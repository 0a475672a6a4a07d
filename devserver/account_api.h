#pragma once

namespace zhixiu::devserver {

class AccountStorage;
class ApiServer;
class Conversation;

// "/api/account/settings" (GET; POST {"version","settings"}, refused with 409 when the
// version is not the current one) and "/api/account/message-quota".
void registerAccountApi(ApiServer &server, AccountStorage &accounts, Conversation &conversation);

} // namespace zhixiu::devserver
