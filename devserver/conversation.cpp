/*
 * Holds the rules of the chat: which timeline is current, who may post, how messages and events
 * are built, and what state clients are told. A change is written through ChatStorage together
 * with its event in the log, and the event is emitted to listeners once it is stored. Short-lived
 * state, such as thinking, model flags, service errors and overrides, lives in memory per account;
 * changing it mostly emits stateChanged, and syncReady builds the full picture from it and the
 * tables.
 */
#include "conversation.h"

#include "campus_storage.h"
#include "chat_storage.h"
#include "database.h"
#include "secrets.h"

#include <QDateTime>

#include <utility>

namespace zhixiu::devserver {

namespace {

QString isoNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Midnight in the server's local time zone, while the stored timestamps are UTC; the daily quota
// therefore starts anew at local midnight.
qint64 startOfTodayMs()
{
    return QDateTime(QDate::currentDate(), QTime(0, 0)).toMSecsSinceEpoch();
}

QString newId()
{
    return randomHex(12);
}

// The quoted message as a reply shows it: plain messages by their text, files and documents
// by their caption and name.
Json replyPreview(const Json &target)
{
    // A text message fills "text" and a file with a caption fills "caption". A file without one
    // leaves both null, and the client has the filename to show.
    const bool plain = target.value("kind", "") == "text";
    // The const operator[] must not be used with an absent key, hence the contains check.
    const Json &text = target.contains("text") ? target["text"] : Json(nullptr);
    const bool hasText = text.is_string() && !text.get_ref<const std::string &>().empty();
    return Json {{"id", target["id"]},
                 {"text", plain ? text : Json(nullptr)},
                 {"caption", !plain && hasText ? text : Json(nullptr)},
                 {"title", target.value("title", Json(nullptr))},
                 {"filename", target.value("filename", Json(nullptr))},
                 {"mime", target.value("mime", Json(nullptr))}};
}

} // namespace

QString firstLine(const QString &text, int maxLength)
{
    // The first trim skips leading blank lines, so the result is the first line with content; the
    // second removes what surrounds it, such as a carriage return.
    const QString line = text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    // Measured and cut in code points, because cutting UTF-16 units could split an emoji in half.
    // The ellipsis comes on top of the limit: "abcde" with maxLength 3 gives "abc…".
    const QList<uint> characters = line.toUcs4();
    if (characters.size() <= maxLength)
        return line;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), maxLength)
        + QStringLiteral("…");
}

Conversation::Conversation(Database &db, ChatStorage &chat, AccountStorage &accounts,
                           CampusStorage &campus, bool demoEnabled, QObject *parent)
    : QObject(parent)
    , m_db(db)
    , m_chat(chat)
    , m_accounts(accounts)
    , m_campus(campus)
    , m_demoEnabled(demoEnabled)
{ }

// Creates the first timeline on demand, so even reading the session or a page can write to the
// database. Callers can count on getting an id.
QString Conversation::timelineOf(qint64 accountId)
{
    if (const std::optional<QString> current = m_chat.currentTimeline(accountId))
        return *current;
    const QString id = randomHex(8);
    m_chat.insertTimeline(id, accountId, QDateTime::currentMSecsSinceEpoch());
    return id;
}

// The old timeline and its messages stay stored but are no longer current. Thinking is cleared
// before the signal, so a listener that builds syncReady at once does not see the old state.
QString Conversation::startTimeline(qint64 accountId)
{
    const QString id = randomHex(8);
    m_chat.insertTimeline(id, accountId, QDateTime::currentMSecsSinceEpoch());
    m_thinking.remove(accountId);
    Q_EMIT timelineStarted(accountId);
    return id;
}

Json Conversation::session(qint64 accountId)
{
    // Clients of this service always sign in for real, so sockets need a ticket.
    return Json {{"timeline_id", jsonText(timelineOf(accountId))},
                 {"demo_enabled", m_demoEnabled},
                 {"development_identity", false}};
}

Json Conversation::messagesPage(qint64 accountId, std::optional<qint64> beforeSeq)
{
    const QString timelineId = timelineOf(accountId);
    // One message more than a page is fetched to learn whether older ones exist. With a page of 3
    // and seqs 1 to 5, the fetch gives 2 to 5; 2 is dropped, has_more is true, and before_seq 3
    // continues from there.
    std::vector<Json> messages = m_chat.messagesBefore(timelineId, beforeSeq, pageSize + 1);
    const bool hasMore = messages.size() > std::size_t(pageSize);
    if (hasMore)
        messages.erase(messages.begin());
    return Json {{"messages", Json(std::move(messages))},
                 {"cursor", m_chat.cursor(timelineId)},
                 {"has_more", hasMore}};
}

std::vector<Json> Conversation::eventsAfter(const QString &timelineId, qint64 afterSeq)
{
    return m_chat.eventsAfter(timelineId, afterSeq, eventPageSize);
}

std::optional<Json> Conversation::message(const QString &timelineId, const QString &id)
{
    return m_chat.message(timelineId, id);
}

std::optional<Json> Conversation::document(qint64 accountId, const QString &assetId)
{
    return m_chat.asset(accountId, assetId);
}

// Builds the record clients see and stores it with its lookup columns. It has to run inside the
// caller's transaction, since the seq is read first and inserted later. The returned record looks
// like one read back from storage before the agent has read it.
Json Conversation::newMessage(qint64 accountId, const QString &timelineId, const QString &author,
                              Json fields, const std::optional<QString> &clientMessageId)
{
    NewMessage stored;
    stored.id = newId();
    stored.timelineId = timelineId;
    stored.accountId = accountId;
    stored.seq = m_chat.lastMessageSeq(timelineId) + 1;
    stored.author = author;
    stored.clientMessageId = clientMessageId;
    stored.createdAtMs = QDateTime::currentMSecsSinceEpoch();

    Json record {{"id", jsonText(stored.id)}, {"seq", stored.seq}, {"author", jsonText(author)}};
    // Fields are copied over the basic members, so a field named "id", "seq" or "author" would
    // replace them; the callers here pass none of these.
    for (auto &[key, value] : fields.items())
        record[key] = std::move(value);
    if (clientMessageId)
        record["client_message_id"] = jsonText(*clientMessageId);
    // Clients find both reply members in every record, null when nothing is quoted.
    if (!record.contains("reply_to_message_id"))
        record["reply_to_message_id"] = nullptr;
    if (!record.contains("reply_preview"))
        record["reply_preview"] = nullptr;
    // Made from the same instant as the column, so the text and the value used for the quota
    // agree.
    record["created_at"] = jsonText(
        QDateTime::fromMSecsSinceEpoch(stored.createdAtMs, Qt::UTC).toString(Qt::ISODateWithMs));
    record["agent_read_at"] = nullptr;
    stored.record = record;
    m_chat.insertMessage(stored);
    return record;
}

// Storage replaces the 0 that callers put in "seq". The numbered event is returned because
// announce has to send exactly what was stored.
Json Conversation::appendEvent(const QString &timelineId, Json event)
{
    m_chat.appendEvent(timelineId, event);
    return event;
}

// Called after the transaction, so listeners do not hear of an event that was then not stored.
void Conversation::announce(qint64 accountId, const QString &timelineId,
                            const std::vector<Json> &events)
{
    for (const Json &event : events)
        Q_EMIT eventAppended(accountId, timelineId, serialize(event));
}

// Stores a user message once per client id. The refusals all come before the first write, and the
// events and signals follow after the transaction.
Posted Conversation::post(qint64 accountId, const OutgoingMessage &outgoing)
{
    // Counts code points, so an emoji outside the basic plane is one character and not two.
    if (outgoing.text.toUcs4().size() > maxTextLength)
        throw ApiError(400, QStringLiteral("消息不能超过 %1 个字").arg(maxTextLength));
    // A file may come without a caption; a text message needs something besides whitespace.
    if (!outgoing.file && outgoing.text.trimmed().isEmpty())
        throw ApiError(400, QStringLiteral("消息不能为空"));

    const QString timelineId = timelineOf(accountId);
    Json created;
    Json event;
    const Posted posted = m_db.transaction([&]() -> Posted {
        // Looked up before the quota, so a retry of a message already stored gets it back even
        // when that message used up the day's limit.
        if (std::optional<Json> first
            = m_chat.messageByClientId(timelineId, outgoing.clientMessageId))
            return Posted {std::move(*first), false};

        const QuotaPolicy policy = policyOf(accountId);
        if (policy.requiresBinding)
            throw ApiError(403, QStringLiteral("请先在设置中完成统一身份认证绑定，再开始聊天。"));
        // The count excludes the message being sent: with a limit of 20, the 20th passes at 19
        // used and the 21st is refused. A limit of 0 refuses every message, and no limit skips the
        // count.
        if (policy.dailyLimit
            && m_chat.userMessagesSince(accountId, startOfTodayMs()) >= *policy.dailyLimit)
            throw ApiError(429, QStringLiteral("今日消息额度已用完，请明天再来。"));

        Json fields;
        if (outgoing.file) {
            fields = Json {{"kind", "file"},
                           {"text", jsonText(outgoing.text)},
                           {"file_id", jsonText(outgoing.file->id)},
                           {"filename", jsonText(outgoing.file->filename)},
                           {"mime", jsonText(outgoing.file->mime)},
                           {"size", outgoing.file->size}};
        } else {
            fields = Json {{"kind", "text"}, {"text", jsonText(outgoing.text)}};
        }
        if (outgoing.replyTo) {
            // Only messages of the current timeline can be quoted. The preview is stored with the
            // reply, so showing it later needs no second lookup.
            const std::optional<Json> target = m_chat.message(timelineId, *outgoing.replyTo);
            if (!target)
                throw ApiError(400, QStringLiteral("引用的消息不存在"));
            fields["reply_to_message_id"] = jsonText(*outgoing.replyTo);
            fields["reply_preview"] = replyPreview(*target);
        }
        created = newMessage(accountId, timelineId, QStringLiteral("user"), std::move(fields),
                             outgoing.clientMessageId);
        event = appendEvent(timelineId,
                            Json {{"type", "message.created"}, {"seq", 0}, {"message", created}});
        return Posted {created, true};
    });
    // A retry stops here: its first attempt was announced already, and a second signal would make
    // the companion answer twice.
    if (posted.created) {
        announce(accountId, timelineId, {event});
        Q_EMIT userMessagePosted(accountId, timelineId, fromJsonText(created["id"]));
    }
    return posted;
}

void Conversation::markRead(qint64 accountId, const QString &timelineId, const QString &messageId)
{
    const QString readAt = isoNow();
    std::vector<Json> events;
    m_db.transaction([&] {
        // Reading a message again changes nothing, so no event is logged and announce gets an
        // empty list. The column and the event share one readAt value.
        if (m_chat.markRead(timelineId, messageId, readAt))
            events.push_back(appendEvent(timelineId,
                                         Json {{"type", "message.read"},
                                               {"seq", 0},
                                               {"message_id", jsonText(messageId)},
                                               {"agent_read_at", jsonText(readAt)}}));
    });
    announce(accountId, timelineId, events);
}

void Conversation::postCompanionReply(qint64 accountId, const QString &timelineId,
                                      const CompanionReply &reply)
{
    // The document, the message that points to it and the event are stored together, so that the
    // message does not refer to a document that was not saved.
    const Json event = m_db.transaction([&] {
        Json fields;
        if (reply.documentTitle) {
            const QString assetId = newId();
            m_chat.insertAsset(assetId, accountId, *reply.documentTitle, reply.documentContent,
                               QDateTime::currentMSecsSinceEpoch());
            fields = Json {{"kind", "document"},
                           {"text", jsonText(reply.text)},
                           {"title", jsonText(*reply.documentTitle)},
                           {"asset_id", jsonText(assetId)}};
        } else {
            fields = Json {{"kind", "text"}, {"text", jsonText(reply.text)}};
        }
        // Attention looks for this author name to count replies and find the latest. There is no
        // client id, as nothing here is retried.
        const Json created = newMessage(accountId, timelineId, QStringLiteral("zhixiu"),
                                        std::move(fields), std::nullopt);
        return appendEvent(timelineId,
                           Json {{"type", "message.created"}, {"seq", 0}, {"message", created}});
    });
    announce(accountId, timelineId, {event});
}

// Adds numbered test messages, past the checks of post and without userMessagePosted, so the
// companion does not answer them. With author "user" they still count towards the quota. The
// result is the last event seq, not a message seq.
qint64 Conversation::seedMessages(qint64 accountId, int count, const QString &author)
{
    const QString timelineId = timelineOf(accountId);
    std::vector<Json> events;
    m_db.transaction([&] {
        // The number in the text equals the message's seq: after a last seq of 4, a count of 3
        // gives 5, 6 and 7.
        const qint64 first = m_chat.lastMessageSeq(timelineId) + 1;
        for (int i = 0; i < count; ++i) {
            const Json created = newMessage(
                accountId, timelineId, author,
                Json {{"kind", "text"},
                      {"text", jsonText(QStringLiteral("测试消息 %1").arg(first + i))}},
                std::nullopt);
            events.push_back(appendEvent(
                timelineId, Json {{"type", "message.created"}, {"seq", 0}, {"message", created}}));
        }
    });
    announce(accountId, timelineId, events);
    return m_chat.cursor(timelineId);
}

// The binding requirement is lifted for the result only and stays in the stored policy, so it
// applies again when no campus service is enabled any more.
QuotaPolicy Conversation::policyOf(qint64 accountId)
{
    QuotaPolicy policy = m_accounts.quotaPolicy(accountId);
    if (policy.requiresBinding && m_campus.anyServiceEnabled(accountId))
        policy.requiresBinding = false;
    return policy;
}

Json Conversation::messageQuota(qint64 accountId)
{
    const QuotaPolicy policy = policyOf(accountId);
    return Json {{"requires_binding", policy.requiresBinding},
                 {"limit", policy.dailyLimit ? Json(*policy.dailyLimit) : Json(nullptr)},
                 {"used", m_chat.userMessagesSince(accountId, startOfTodayMs())}};
}

void Conversation::setQuotaPolicy(qint64 accountId, const QuotaPolicy &policy)
{
    m_accounts.setQuotaPolicy(accountId, policy);
    Q_EMIT stateChanged(accountId);
}

// For a policy that was stored by someone else: nothing is cached here, so the signal is enough to
// have the quota read afresh.
void Conversation::quotaPolicyChanged(qint64 accountId)
{
    Q_EMIT stateChanged(accountId);
}

void Conversation::setModelState(qint64 accountId, bool pending, bool waiting)
{
    // Without a change there is no signal. When both flags change, they are set first and one
    // signal covers both.
    if (pending == m_modelPending.contains(accountId)
        && waiting == m_modelWaiting.contains(accountId))
        return;
    // The pairs hold pointers, so the loop changes the members themselves and not copies.
    for (auto [set, on] : {std::pair {&m_modelPending, pending}, {&m_modelWaiting, waiting}}) {
        if (on)
            set->insert(accountId);
        else
            set->remove(accountId);
    }
    Q_EMIT stateChanged(accountId);
}

void Conversation::setThinking(qint64 accountId, bool thinking)
{
    if (thinking == m_thinking.contains(accountId))
        return;
    if (thinking)
        m_thinking.insert(accountId);
    else
        m_thinking.remove(accountId);
    Q_EMIT stateChanged(accountId);
}

// The error is kept for later syncReady calls and also logged as an event for clients already
// listening. An empty text is kept as an entry too and is sent as null, whereas an account without
// any report has no "service_error" member.
void Conversation::reportServiceError(qint64 accountId, const std::optional<QString> &text)
{
    m_serviceErrors.insert(accountId, text);
    const QString timelineId = timelineOf(accountId);
    const Json event = appendEvent(timelineId,
                                   Json {{"type", "service.error"},
                                         {"seq", 0},
                                         {"message", text ? jsonText(*text) : Json(nullptr)}});
    announce(accountId, timelineId, {event});
}

Json Conversation::attention(const QString &timelineId)
{
    // The demo companion follows one topic: what the user said last.
    Json state {{"version", m_chat.messageCount(timelineId, QStringLiteral("zhixiu"))},
                {"last_observed_event_seq", m_chat.cursor(timelineId)}};
    const std::optional<Json> said = m_chat.latestMessage(timelineId, QStringLiteral("user"));
    // Before the user has said anything there is no topic, and "foreground_topic_id" is left out.
    if (!said) {
        state["topics"] = Json::array();
        return state;
    }
    const QString saidText = textOrEmpty(*said, "text");
    QString title = firstLine(saidText, 24);
    // A file sent without a caption is titled by its filename.
    if (title.isEmpty())
        title = textOrEmpty(*said, "filename");
    // Derived from the message id, so each new user message makes a new topic.
    const QString topicId = QStringLiteral("topic-") + fromJsonText((*said)["id"]);
    Json topic {{"id", jsonText(topicId)},
                {"title", jsonText(title)},
                {"state", said->at("agent_read_at").is_null() ? "waiting" : "active"},
                {"summary", jsonText(QStringLiteral("用户最近说：") + firstLine(saidText, 80))},
                {"next_step", "回应用户的最新消息"},
                {"questions", Json::array()},
                {"source_message_ids", Json::array({(*said)["id"]})}};
    // The latest reply on the timeline, which may be older than the user message of the topic.
    if (const std::optional<Json> answered
        = m_chat.latestMessage(timelineId, QStringLiteral("zhixiu")))
        topic["last_agent_message_id"] = (*answered)["id"];
    state["foreground_topic_id"] = jsonText(topicId);
    state["topics"] = Json::array({std::move(topic)});
    return state;
}

// Built afresh for each call and not stored: it has no seq and does not move the cursor.
Json Conversation::syncReady(qint64 accountId, const QString &timelineId)
{
    Json event {{"type", "sync.ready"},
                {"timeline_id", jsonText(timelineId)},
                {"message_quota", messageQuota(accountId)},
                {"runtime", {{"rhythm_enabled", false}, {"enabled", false}, {"reviewing", false}}},
                {"thinking", m_thinking.contains(accountId)},
                {"model_waiting", m_modelWaiting.contains(accountId)},
                {"model_pending", m_modelPending.contains(accountId)},
                {"user_profile", {{"facts", Json::array()}}},
                {"profile_error", nullptr},
                {"attention", attention(timelineId)}};
    const auto error = m_serviceErrors.constFind(accountId);
    if (error != m_serviceErrors.constEnd())
        event["service_error"] = *error ? jsonText(**error) : Json(nullptr);
    const auto overrides = m_stateOverrides.constFind(accountId);
    // Applied last, so an override wins over any member computed above.
    if (overrides != m_stateOverrides.constEnd())
        for (const auto &[key, value] : overrides->items())
            event[key] = value;
    return event;
}

void Conversation::overrideState(qint64 accountId, const Json &members)
{
    // A first access creates a null value, which is turned into an object before members are
    // added. Later calls merge: a repeated key is replaced and the others stay. A null value does
    // not remove an override but sends the member as null.
    Json &overrides = m_stateOverrides[accountId];
    if (!overrides.is_object())
        overrides = Json::object();
    for (const auto &[key, value] : members.items())
        overrides[key] = value;
    Q_EMIT stateChanged(accountId);
}

} // namespace zhixiu::devserver
