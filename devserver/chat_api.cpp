/*
 * Connects the chat HTTP routes to Conversation. A handler takes the account from the
 * authenticated request, reads its parameters, calls Conversation and returns the JSON, while bad
 * input leaves as an ApiError. A sent message goes from readOutgoing through Conversation::post to
 * postedReply, which turns the created flag into the status.
 */
#include "chat_api.h"

#include "api_server.h"

namespace zhixiu::devserver {

namespace {

constexpr qsizetype maxClientMessageIdLength = 128;

} // namespace

Reply postedReply(const Posted &result)
{
    return Reply(result.message, result.created ? 201 : 200);
}

OutgoingMessage readOutgoing(const Json &body)
{
    OutgoingMessage outgoing;
    outgoing.clientMessageId = textMember(body, "client_message_id");
    // The limit counts UTF-16 code units, and exactly 128 still pass. An empty id is refused
    // because the id is the retry key: a second message with the same id is answered with the
    // first one.
    if (outgoing.clientMessageId.isEmpty()
        || outgoing.clientMessageId.size() > maxClientMessageIdLength)
        throw ApiError(400, QStringLiteral("client_message_id 无效"));
    // Called for its type check alone; the value is not kept.
    optionalTextMember(body, "channel");
    outgoing.text = optionalTextMember(body, "text").value_or(QString());
    outgoing.replyTo = optionalTextMember(body, "reply_to_message_id");
    return outgoing;
}

// The handlers hold a reference to the conversation, so it has to outlive the server's routes.
void registerChatApi(ApiServer &server, Conversation &conversation)
{
    using Method = ApiServer::Method;

    server.route(Method::Get, QStringLiteral("/api/chat/session"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     return conversation.session(request.account().id);
                 });

    server.route(Method::Get, QStringLiteral("/api/chat/messages"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     return conversation.messagesPage(request.account().id,
                                                      request.countQuery("before_seq"));
                 });

    server.route(Method::Post, QStringLiteral("/api/chat/messages"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const OutgoingMessage outgoing = readOutgoing(body);
                     // Refused instead of ignored, otherwise the text alone would be stored and
                     // the client would take the whole message as sent.
                     if (optionalTextMember(body, "asset_id"))
                         throw ApiError(400, QStringLiteral("不能直接发送文档"));
                     if (optionalTextMember(body, "file_id"))
                         throw ApiError(400,
                                        QStringLiteral("文件消息请用 /api/chat/files/send 发送"));
                     return postedReply(conversation.post(request.account().id, outgoing));
                 });

    server.route(Method::Get, QStringLiteral("/api/chat/events"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     const std::optional<qint64> afterSeq = request.countQuery("after_seq");
                     // Tests whether the parameter was given, not its number: a 0 passes and asks
                     // for the log from its first event, seq 1.
                     if (!afterSeq)
                         throw ApiError(400, QStringLiteral("缺少参数 after_seq"));
                     const QString timelineId = conversation.timelineOf(request.account().id);
                     // The timeline lets a client that missed a new start notice it.
                     return Json {{"events", conversation.eventsAfter(timelineId, *afterSeq)},
                                  {"timeline_id", jsonText(timelineId)}};
                 });

    server.route(Method::Get, QStringLiteral("/api/chat/assets/{id}"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     std::optional<Json> document = conversation.document(
                         request.account().id, request.pathParameter(QStringLiteral("id")));
                     // Another account's document ends here too, since the lookup also matches the
                     // account.
                     if (!document)
                         throw ApiError(404, QStringLiteral("文档不存在"));
                     return *document;
                 });
}

} // namespace zhixiu::devserver
