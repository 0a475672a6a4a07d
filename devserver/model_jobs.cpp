/*
 * Lets an account's own device answer its chat messages in place of the service. A posted user
 * message becomes a job in the account's queue; a device fetches the first job with next() and
 * hands the result to deliver(), which posts the reply into the conversation. A job ends by
 * delivery, by its timeout, by withdrawal or when routing is switched off. Queues, devices and
 * results are held in memory per account, and publish() passes the resulting state to the
 * conversation after they change.
 */
#include "model_jobs.h"

#include "account_storage.h"
#include "api_server.h"
#include "conversation.h"
#include "secrets.h"

#include <QDateTime>
#include <QTimer>

namespace zhixiu::devserver {

namespace {

constexpr qsizetype maxDeviceIdLength = 64;

// Counts UTF-16 units: an id of 64 is accepted, one of 65 or an empty one answers 400.
QString deviceOf(const Json &body)
{
    const QString device = textMember(body, "device");
    if (device.isEmpty() || device.size() > maxDeviceIdLength)
        throw ApiError(400, QStringLiteral("device 无效"));
    return device;
}

// The reply text of an OpenAI-style answer, when it has one.
std::optional<QString> answerText(const Json &response)
{
    // The response comes from a device and can have any shape, so each level is tested before it
    // is entered. The text is read from choices[0].message.content.
    const auto choices = response.find("choices");
    if (choices == response.end() || !choices->is_array() || choices->empty()
        || !(*choices)[0].is_object())
        return std::nullopt;
    const auto message = (*choices)[0].find("message");
    if (message == (*choices)[0].end() || !message->is_object())
        return std::nullopt;
    // Text of nothing but white space counts as no answer, so that deliver() does not post a blank
    // message.
    const QString content = textOrEmpty(*message, "content").trimmed();
    if (content.isEmpty())
        return std::nullopt;
    return content;
}

} // namespace

ModelJobs::ModelJobs(Conversation &conversation, AccountStorage &accounts, int jobTimeoutMs,
                     QObject *parent)
    : QObject(parent)
    , m_conversation(conversation)
    , m_accounts(accounts)
    , m_jobTimeoutMs(jobTimeoutMs)
{
    // The signal is what feeds the queue in normal use; only the test route calls enqueue()
    // directly.
    connect(&m_conversation, &Conversation::userMessagePosted, this, &ModelJobs::userMessage);
}

bool ModelJobs::routed(qint64 accountId)
{
    return m_accounts.modelRoute(accountId);
}

// The payload is built now, so messages posted while the job waits are not added to it. Having a
// messageId marks the job as one whose result is posted as a reply.
void ModelJobs::userMessage(qint64 accountId, const QString &timelineId, const QString &messageId)
{
    if (!routed(accountId))
        return;
    enqueue(accountId, Job {QString(), timelineId, messageId, conversationPayload(accountId), {}});
}

// The newest page of the conversation as chat messages, with the thinking members a
// DeepSeek-style endpoint takes; the device adapts them to its endpoint's protocol.
Json ModelJobs::conversationPayload(qint64 accountId)
{
    Json messages = Json::array();
    messages.push_back(
        {{"role", "system"}, {"content", "你是芷岫，棠青大学学生的陪伴者。回答简短、温和。"}});
    const Json page = m_conversation.messagesPage(accountId, std::nullopt);
    // Entries without text are left out. Every author other than "user" is given the assistant's
    // role.
    for (const Json &message : page.at("messages")) {
        const QString text = textOrEmpty(message, "text");
        if (text.isEmpty())
            continue;
        messages.push_back({{"role", message.value("author", "") == "user" ? "user" : "assistant"},
                            {"content", jsonText(text)}});
    }
    return Json {{"messages", std::move(messages)},
                 {"thinking", {{"type", "enabled"}}},
                 {"reasoning_effort", "medium"},
                 {"stream", true},
                 {"stream_options", {{"include_usage", true}}}};
}

// Fills in the id and the claim itself, replacing whatever the caller put there. The claim pairs
// the id with a random nonce, and deliver() wants it back unchanged.
QString ModelJobs::enqueue(qint64 accountId, Job job)
{
    job.id = randomHex(12);
    job.claim = Json {{"job", jsonText(job.id)}, {"nonce", jsonText(randomHex(8))}};
    // Copied before the job is moved away, because the timer and the caller still need it.
    const QString id = job.id;
    m_jobs[accountId].append(std::move(job));
    // The timer is not cancelled when the job ends early: withdraw() then finds nothing and
    // changes nothing. With this object as context, it does not fire after the object is gone.
    QTimer::singleShot(m_jobTimeoutMs, this, [this, accountId, id] { withdraw(accountId, id); });
    publish(accountId);
    return id;
}

// Shows the first job without removing it, so a device that lost the answer can ask again, and two
// devices may get the same job. The first valid result wins; the later one gets 410.
Json ModelJobs::next(qint64 accountId, const QString &device)
{
    // Noted before publish() runs, so that the asking device already counts as present.
    m_devices[accountId].insert(device, QDateTime::currentMSecsSinceEpoch());
    // value() reads without creating an entry, which publish() would take for a waiting job.
    const QList<Job> jobs = m_jobs.value(accountId);
    Json job = nullptr;
    if (!jobs.isEmpty())
        job = Json {{"id", jsonText(jobs.first().id)},
                    {"payload", jobs.first().payload},
                    {"claim", jobs.first().claim}};
    publish(accountId);
    return Json {{"job", std::move(job)}, {"enabled", routed(accountId)}};
}

// Refuses in this order: 410 for a job that is gone, 409 for a wrong claim, 400 for an incomplete
// result. A 409 or 400 leaves the job queued, so a correct result can still follow.
void ModelJobs::deliver(qint64 accountId, const QString &jobId, const Json &result)
{
    // Called for its check alone. It ensures that "device" is there, which the const lookup
    // further down depends on.
    deviceOf(result);
    QList<Job> &jobs = m_jobs[accountId];
    const auto job = std::find_if(jobs.begin(), jobs.end(),
                                  [&jobId](const Job &each) { return each.id == jobId; });
    if (job == jobs.end())
        throw ApiError(410, QStringLiteral("这个模型任务已撤回或已完成"));
    const auto claim = result.find("claim");
    if (claim == result.end() || *claim != job->claim)
        throw ApiError(409, QStringLiteral("claim 与任务不符"));
    const auto status = result.find("status");
    const auto response = result.find("response");
    if (status == result.end() || !status->is_number_integer() || response == result.end()
        || !response->is_object())
        throw ApiError(400, QStringLiteral("结果需要 status 和 response"));
    // Copied because erasing the job ends the iterator's validity, while its message and timeline
    // are needed below.
    const Job done = *job;
    jobs.erase(job);
    // publish() takes the entry itself as the sign of a waiting job, so an emptied list must not
    // stay behind.
    if (jobs.isEmpty())
        m_jobs.remove(accountId);
    m_delivered[accountId].append(Json {{"id", jsonText(jobId)},
                                        {"device", result["device"]},
                                        {"claim", *claim},
                                        {"status", *status},
                                        {"response", *response}});
    // A job from the test route has no message and gets no reply. If the account's timeline has
    // changed since the job was made, the reply is left out too, though the result is still
    // recorded.
    if (done.messageId && done.timelineId == m_conversation.timelineOf(accountId)) {
        const int code = status->get<int>();
        // The status is the one the device reports. A 200 with usable text posts that text; a 401,
        // or a 200 without text, posts the fallback with the number in it, so the user is not left
        // without a reply.
        const std::optional<QString> text
            = code >= 200 && code <= 299 ? answerText(*response) : std::nullopt;
        m_conversation.postCompanionReply(
            accountId, done.timelineId,
            CompanionReply {
                text.value_or(
                    QStringLiteral("个人模型接口没有给出回复（%1），请检查本机的接口设置。")
                        .arg(code)),
                std::nullopt, QString()});
    }
    publish(accountId);
}

// Used by the timeout and the test route alike. An unknown or finished job gives false and
// publishes nothing.
bool ModelJobs::withdraw(qint64 accountId, const QString &jobId)
{
    const auto jobs = m_jobs.find(accountId);
    if (jobs == m_jobs.end())
        return false;
    const qsizetype removed
        = jobs->removeIf([&jobId](const Job &each) { return each.id == jobId; });
    if (jobs->isEmpty())
        m_jobs.erase(jobs);
    if (removed > 0)
        publish(accountId);
    return removed > 0;
}

// The setting is stored first, so messages posted from now on are no longer queued. A device still
// working on a dropped job gets 410 when it delivers.
void ModelJobs::route(qint64 accountId, bool enabled)
{
    m_accounts.setModelRoute(accountId, enabled);
    // Back to the service's own replies: what waited for a device is dropped.
    if (!enabled && m_jobs.remove(accountId) > 0)
        publish(accountId);
}

// Works the state out afresh from the queue and the devices, so call it after changing either. The
// second flag is set only when a job waits and no device has asked within devicePresenceMs; a
// device last seen exactly that long ago no longer counts.
void ModelJobs::publish(qint64 accountId)
{
    const bool pending = m_jobs.contains(accountId);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    bool present = false;
    for (const qint64 seen : m_devices.value(accountId))
        present = present || now - seen < devicePresenceMs;
    m_conversation.setModelState(accountId, pending, pending && !present);
}

void ModelJobs::registerRoutes(ApiServer &server)
{
    using Method = ApiServer::Method;
    server.route(Method::Post, QStringLiteral("/api/models/next"), Access::Bearer,
                 [this](ApiRequest &request) -> Reply {
                     return next(request.account().id, deviceOf(request.jsonObject()));
                 });
    server.route(Method::Post, QStringLiteral("/api/models/results/{id}"), Access::Bearer,
                 [this](ApiRequest &request) -> Reply {
                     deliver(request.account().id, request.pathParameter(QStringLiteral("id")),
                             request.jsonObject());
                     return Json {{"accepted", true}};
                 });
    server.route(Method::Post, QStringLiteral("/api/models/route"), Access::Bearer,
                 [this](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const auto enabled = body.find("enabled");
                     // Only true or false will do: a 0 or the text "false" answers 400 instead of
                     // being converted.
                     if (enabled == body.end() || !enabled->is_boolean())
                         throw ApiError(400, QStringLiteral("enabled 必须是布尔值"));
                     route(request.account().id, enabled->get<bool>());
                     return Json {{"enabled", *enabled}};
                 });
    server.route(Method::Post, QStringLiteral("/api/models/detach"), Access::Bearer,
                 [this](ApiRequest &request) -> Reply {
                     const qint64 account = request.account().id;
                     const QString device = deviceOf(request.jsonObject());
                     // Asked first because operator[] would create an entry for an account that
                     // has no devices.
                     if (m_devices.contains(account))
                         m_devices[account].remove(device);
                     // Shows the device as gone at once, without waiting for its presence to run
                     // out. Its jobs stay queued for another device or the timeout.
                     publish(account);
                     return Json::object();
                 });
}

void ModelJobs::registerTestRoutes(ApiServer &server)
{
    using Method = ApiServer::Method;
    server.route(
        Method::Post, QStringLiteral("/api/test/model-jobs"), Access::Bearer,
        [this](ApiRequest &request) -> Reply {
            const Json body = request.jsonObject();
            const auto payload = body.find("payload");
            if (payload == body.end() || !payload->is_object())
                throw ApiError(400, QStringLiteral("payload 必须是对象"));
            const qint64 account = request.account().id;
            // Queues the given payload as it stands, whether or not the account is routed, and
            // without a message, so its result is recorded but not posted.
            const QString id = enqueue(
                account,
                Job {QString(), m_conversation.timelineOf(account), std::nullopt, *payload, {}});
            // enqueue() returns only the id; the claim is read from the end of the list, where the
            // job was just appended.
            return Json {{"id", jsonText(id)}, {"claim", m_jobs[account].last().claim}};
        });
    server.route(Method::Post, QStringLiteral("/api/test/model-jobs/{id}/withdraw"), Access::Bearer,
                 [this](ApiRequest &request) -> Reply {
                     return Json {{"withdrawn",
                                   withdraw(request.account().id,
                                            request.pathParameter(QStringLiteral("id")))}};
                 });
    server.route(Method::Get, QStringLiteral("/api/test/model-devices"), Access::Bearer,
                 [this](ApiRequest &request) -> Reply {
                     Json devices = Json::array();
                     // Includes devices that have gone silent, since an entry stays until the
                     // device detaches.
                     for (const QString &device : m_devices.value(request.account().id).keys())
                         devices.push_back(jsonText(device));
                     return Json {{"devices", std::move(devices)}};
                 });
    server.route(Method::Get, QStringLiteral("/api/test/model-results"), Access::Bearer,
                 [this](ApiRequest &request) -> Reply {
                     Json results = Json::array();
                     for (const Json &result : m_delivered.value(request.account().id))
                         results.push_back(result);
                     return Json {{"results", std::move(results)}};
                 });
}

// Needs no ModelJobs object and touches no queue: it plays the model endpoint that a device would
// call.
void ModelJobs::registerDemoEndpoint(ApiServer &server)
{
    server.route(
        ApiServer::Method::Post, QStringLiteral("/demo-model/v1/chat/completions"), Access::Public,
        [](ApiRequest &request) -> Reply {
            const QByteArray authorization = request.http().value("Authorization");
            // "Bearer " has 7 characters, so at least one more must follow: "Bearer x" passes with
            // 8. The key itself is not compared with anything.
            if (!authorization.startsWith("Bearer ") || authorization.trimmed().size() <= 7)
                throw ApiError(401, QStringLiteral("需要 Bearer 密钥"));
            const Json body = request.jsonObject();
            QString said;
            const auto messages = body.find("messages");
            if (messages != body.end() && messages->is_array()) {
                // Each user message overwrites the one before, so the last one is echoed. With no
                // messages the reply holds only its fixed opening.
                for (const Json &message : *messages) {
                    if (message.is_object() && message.value("role", "") == "user")
                        said = textOrEmpty(message, "content");
                }
            }
            const QString reply = QStringLiteral("（演示模型）收到：") + firstLine(said, 100);
            // Has the shape answerText() reads, so a device can hand it on unchanged as its
            // "response".
            return Json {{"id", "demo-completion"},
                         {"object", "chat.completion"},
                         {"model", body.value("model", Json("demo"))},
                         {"choices",
                          {{{"index", 0},
                            {"message", {{"role", "assistant"}, {"content", jsonText(reply)}}},
                            {"finish_reason", "stop"}}}}};
        });
}

} // namespace zhixiu::devserver
