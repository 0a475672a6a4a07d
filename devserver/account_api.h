#pragma once

#include "api_request.h"

namespace zhixiu::devserver {

class AccountStorage;
class ApiServer;
class Conversation;

// "/api/account/settings" (GET; POST {"version","settings"}, refused with 409 when the
// version is not the current one) and "/api/account/message-quota".
// A POST {"version","settings"} of the account's settings record: the stored record with its new
// version; ApiError 409 when the version is not the current one, 400 when one of the record's
// own keys holds a value of the wrong type or a text past its length.
Json saveSettings(AccountStorage &accounts, qint64 accountId, const Json &body);

void registerAccountApi(ApiServer &server, AccountStorage &accounts, Conversation &conversation);

// With --test-control: POST "/api/test/settings" {"settings"} (bearer) stores any object as
// the account's next record, unchecked, so that clients can be shown a malformed one.
void registerAccountTestRoutes(ApiServer &server, AccountStorage &accounts);

} // namespace zhixiu::devserver
