#pragma once

#include "conversation.h"

namespace zhixiu::devserver {

class ApiServer;

// The sent members of an outgoing message ("client_message_id", "channel", "text",
// "reply_to_message_id"); ApiError 400 when one is missing or mistyped.
OutgoingMessage readOutgoing(const Json &body);
// The message record: 201 when it was created now, 200 when a retry found the first one.
Reply postedReply(const Posted &result);

// "/api/chat/session", "/api/chat/messages", "/api/chat/events" and "/api/chat/assets/{id}".
void registerChatApi(ApiServer &server, Conversation &conversation);

} // namespace zhixiu::devserver
