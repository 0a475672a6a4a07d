#include "test_control_api.h"

#include "api_server.h"
#include "conversation.h"
#include "outage.h"
#include "realtime.h"

#include <QSet>

namespace zhixiu::devserver {

namespace {

constexpr double maxOutageSeconds = 600;
constexpr qint64 maxSeedCount = 1000;
// What a test may put into the companion state; any value, so that malformed state can be sent.
const QSet<QString> stateMembers {QStringLiteral("runtime"), QStringLiteral("attention"),
                                  QStringLiteral("user_profile"), QStringLiteral("profile_error")};

} // namespace

void registerTestControlApi(ApiServer &server, const TestControl &control)
{
    using Method = ApiServer::Method;
    Database &db = control.db;
    AuthService &auth = control.auth;
    Conversation &conversation = control.conversation;
    RealtimeHub &hub = control.hub;
    Outage &outage = control.outage;

    server.route(Method::Get, QStringLiteral("/api/diagnostics/entries"), Access::Bearer,
                 [&db](ApiRequest &request) -> Reply {
                     Json entries = Json::array();
                     for (const DiagnosticEntry &entry : db.diagnosticEntries(request.account().id))
                         entries.push_back(Json {{"session", jsonText(entry.session)},
                                                 {"id", jsonText(entry.id)},
                                                 {"at", entry.at},
                                                 {"data", Json::parse(entry.data.toStdString())}});
                     return Json {{"entries", std::move(entries)}};
                 });

    server.route(Method::Post, QStringLiteral("/api/test/consume-ticket"), Access::Public,
                 [&auth](ApiRequest &request) -> Reply {
                     const QString ticket = textMember(request.jsonObject(), "ticket");
                     const std::optional<Account> account = auth.consumeTicket(ticket);
                     if (!account)
                         throw ApiError(401, QStringLiteral("票据无效或已过期"));
                     return Json {{"username", jsonText(account->username)}};
                 });

    server.route(Method::Post, QStringLiteral("/api/test/drop-sockets"), Access::Public,
                 [&hub](ApiRequest &) -> Reply {
                     return Json {{"dropped", hub.dropAll()}};
                 });

    server.route(Method::Post, QStringLiteral("/api/test/outage"), Access::Public,
                 [&outage](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const auto seconds = body.find("seconds");
                     if (seconds == body.end() || !seconds->is_number()
                         || seconds->get<double>() <= 0
                         || seconds->get<double>() > maxOutageSeconds)
                         throw ApiError(400, QStringLiteral("seconds 必须是 0 到 600 之间的数"));
                     outage.start(int(seconds->get<double>() * 1000));
                     return Json {{"seconds", *seconds}};
                 });
    // So that a test waits for the end of an outage rather than for a fixed time.
    server.route(Method::Get, QStringLiteral("/api/test/outage"), Access::Public,
                 [&outage](ApiRequest &) -> Reply {
                     return Json {{"active", outage.active()}};
                 });

    server.route(Method::Post, QStringLiteral("/api/test/service-error"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     conversation.reportServiceError(
                         request.account().id, optionalTextMember(request.jsonObject(), "message"));
                     return Json::object();
                 });

    server.route(Method::Post, QStringLiteral("/api/test/new-timeline"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     return Json {{"timeline_id",
                                   jsonText(conversation.startTimeline(request.account().id))}};
                 });

    server.route(
        Method::Post, QStringLiteral("/api/test/quota"), Access::Bearer,
        [&conversation](ApiRequest &request) -> Reply {
            const Json body = request.jsonObject();
            const auto limit = body.find("limit");
            QuotaPolicy policy;
            if (limit == body.end()
                || !(limit->is_null() || (limit->is_number_integer() && limit->get<qint64>() >= 0)))
                throw ApiError(400, QStringLiteral("limit 必须是非负整数或 null"));
            if (!limit->is_null())
                policy.dailyLimit = limit->get<qint64>();
            policy.requiresBinding = optionalBoolMember(body, "requires_binding", false);
            conversation.setQuotaPolicy(request.account().id, policy);
            return conversation.messageQuota(request.account().id);
        });

    server.route(Method::Post, QStringLiteral("/api/test/state"), Access::Bearer,
                 [&conversation](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     for (const auto &[key, value] : body.items())
                         if (!stateMembers.contains(QString::fromStdString(key)))
                             throw ApiError(400,
                                            QStringLiteral("不支持的状态字段：")
                                                + QString::fromStdString(key));
                     conversation.overrideState(request.account().id, body);
                     return Json::object();
                 });

    server.route(
        Method::Post, QStringLiteral("/api/test/seed-messages"), Access::Bearer,
        [&conversation](ApiRequest &request) -> Reply {
            const Json body = request.jsonObject();
            const qint64 count = integerMember(body, "count");
            const QString author = textMember(body, "author");
            if (count < 1 || count > maxSeedCount)
                throw ApiError(400, QStringLiteral("count 必须在 1 到 1000 之间"));
            if (author != QLatin1String("user") && author != QLatin1String("zhixiu"))
                throw ApiError(400, QStringLiteral("author 必须是 user 或 zhixiu"));
            return Json {
                {"cursor", conversation.seedMessages(request.account().id, int(count), author)}};
        });
}

} // namespace zhixiu::devserver
