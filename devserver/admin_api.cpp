#include "admin_api.h"

#include "account_api.h"
#include "account_storage.h"
#include "admin_storage.h"
#include "api_server.h"
#include "auth_service.h"
#include "chat_storage.h"
#include "conversation.h"
#include "file_storage.h"
#include "files_api.h"
#include "realtime.h"

#include <QDateTime>

namespace zhixiu::devserver {

namespace {

constexpr qint64 maxDailyLimit = 100000;
constexpr int maxUsernameLength = 64;
constexpr int minUsernameLength = 2;
constexpr qint64 maxSeedAccounts = 1000;

void requireAdmin(ApiRequest &request)
{
    if (!request.account().admin)
        throw ApiError(403, QStringLiteral("需要管理员权限"));
}

// A member that is a boolean or null (unset); ApiError 400 otherwise; absent counts as null.
std::optional<bool> optionalBool(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_boolean())
        throw ApiError(400, QStringLiteral("字段 %1 必须是布尔值或 null").arg(QLatin1String(key)));
    return found->get<bool>();
}

std::optional<qint64> optionalLimit(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_number_integer() || found->get<qint64>() < 0
        || found->get<qint64>() > maxDailyLimit)
        throw ApiError(400, QStringLiteral("每日消息数必须是 0～100000 的整数"));
    return found->get<qint64>();
}

Json nullableBool(const std::optional<bool> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json nullableInteger(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json nextOrNull(const std::optional<qint64> &next)
{
    return nullableInteger(next);
}

// Message times as seconds since the epoch, as the administrator's pages show every time.
Json withEpochTimes(Json messages)
{
    for (Json &message : messages) {
        if (!message.is_object() || !message.contains("created_at")
            || !message["created_at"].is_string())
            continue;
        const QDateTime at
            = QDateTime::fromString(fromJsonText(message["created_at"]), Qt::ISODateWithMs);
        if (at.isValid())
            message["created_at"] = double(at.toMSecsSinceEpoch()) / 1000;
    }
    return messages;
}

Json latestOr(const std::vector<Json> &records, Json fallback)
{
    return records.empty() ? fallback : records.back();
}

} // namespace

AdminApi::AdminApi(const Parts &parts)
    : m_parts(parts)
{ }

Account AdminApi::target(ApiRequest &request)
{
    requireAdmin(request);
    bool ok = false;
    const qint64 id = request.pathParameter(QStringLiteral("id")).toLongLong(&ok);
    const std::optional<Account> account = ok ? m_parts.db.account(id) : std::nullopt;
    if (!account)
        throw ApiError(404, QStringLiteral("用户不存在"));
    return *account;
}

void AdminApi::registerRoutes(ApiServer &server)
{
    using Method = ApiServer::Method;
    const auto get = [&](const char *path, Reply (AdminApi::*handler)(ApiRequest &)) {
        server.route(Method::Get, QLatin1String(path), Access::Bearer,
                     [this, handler](ApiRequest &request) { return (this->*handler)(request); });
    };
    const auto post = [&](const char *path, Reply (AdminApi::*handler)(ApiRequest &)) {
        server.route(Method::Post, QLatin1String(path), Access::Bearer,
                     [this, handler](ApiRequest &request) { return (this->*handler)(request); });
    };
    get("/api/admin/users", &AdminApi::listUsers);
    post("/api/admin/users", &AdminApi::createUser);
    get("/api/admin/users/{id}", &AdminApi::detail);
    get("/api/admin/users/{id}/messages", &AdminApi::messages);
    get("/api/admin/users/{id}/campus", &AdminApi::campus);
    get("/api/admin/users/{id}/files", &AdminApi::files);
    get("/api/admin/users/{id}/activity", &AdminApi::activity);
    get("/api/admin/users/{id}/usage", &AdminApi::usage);
    post("/api/admin/users/{id}/actions", &AdminApi::action);
    post("/api/admin/users/{id}/settings", &AdminApi::saveSettings);
    post("/api/admin/users/{id}/schedules/{task}", &AdminApi::switchSchedule);
    post("/api/admin/users/{id}/files/{file}/ticket", &AdminApi::fileTicket);
    get("/api/admin/users/{id}/documents/{document}", &AdminApi::document);

    server.route(Method::Get, QStringLiteral("/api/admin/users/{id}/policy"), Access::Bearer,
                 [this](ApiRequest &request) { return policy(target(request).id); });
    server.route(Method::Post, QStringLiteral("/api/admin/users/{id}/policy"), Access::Bearer,
                 [this](ApiRequest &request) {
                     const qint64 id = target(request).id;
                     return savePolicy(request, id);
                 });
    server.route(Method::Get, QStringLiteral("/api/admin/policy"), Access::Bearer,
                 [this](ApiRequest &request) {
                     requireAdmin(request);
                     return policy(std::nullopt);
                 });
    server.route(Method::Post, QStringLiteral("/api/admin/policy"), Access::Bearer,
                 [this](ApiRequest &request) {
                     requireAdmin(request);
                     return savePolicy(request, std::nullopt);
                 });
}

Reply AdminApi::listUsers(ApiRequest &request)
{
    requireAdmin(request);
    const QString query = request.formQuery("q").trimmed();
    const qint64 offset = request.countQuery("offset").value_or(0);
    const Page page = m_parts.admin.accounts(query, offset, userPageSize);
    return Json {{"users", page.items},
                 {"next_offset", nextOrNull(page.next)},
                 {"total", m_parts.admin.accountCount(query)}};
}

Reply AdminApi::createUser(ApiRequest &request)
{
    requireAdmin(request);
    const Json body = request.jsonObject();
    const QString username = textMember(body, "username").trimmed();
    const QString password = textMember(body, "password");
    const qsizetype nameLength = username.toUcs4().size();
    if (nameLength < minUsernameLength || nameLength > maxUsernameLength)
        throw ApiError(400, QStringLiteral("用户名需要 2～64 个字符"));
    // A name that reads like another one, or shows nothing where it has characters, would let
    // one account pass for another in the console.
    if (!AuthService::usableName(username))
        throw ApiError(400, QStringLiteral("用户名不能包含空白、控制字符或格式字符"));
    if (password.toUcs4().size() < minimumPasswordLength)
        throw ApiError(400, QStringLiteral("密码至少需要 10 个字符"));
    if (m_parts.auth.nameTaken(username))
        throw ApiError(409, QStringLiteral("用户名已存在"));
    return afterSlowWork<QByteArray>([password] { return AuthService::hashPassword(password); },
                                     [this, username](const QByteArray &hash) -> Reply {
                                         const std::optional<Account> created
                                             = m_parts.auth.createAccount(username, hash);
                                         if (!created)
                                             throw ApiError(409, QStringLiteral("用户名已存在"));
                                         return Reply(m_parts.admin.summary(created->id), 201);
                                     });
}

Json AdminApi::usageTotals(qint64 accountId)
{
    qint64 requests = 0;
    qint64 input = 0;
    qint64 output = 0;
    qint64 unknown = 0;
    for (const Json &record : m_parts.admin.allRecords(accountId, QStringLiteral("usage"))) {
        ++requests;
        const auto in = record.find("input_tokens");
        const auto out = record.find("output_tokens");
        if (in == record.end() || !in->is_number_integer() || out == record.end()
            || !out->is_number_integer()) {
            ++unknown;
            continue;
        }
        input += in->get<qint64>();
        output += out->get<qint64>();
    }
    return Json {{"requests", requests},
                 {"input_tokens", input},
                 {"output_tokens", output},
                 {"usage_unknown_requests", unknown}};
}

Reply AdminApi::detail(ApiRequest &request)
{
    const Account account = target(request);
    const StoredSettings settings = m_parts.accounts.settings(account.id);
    const Json grant = latestOr(m_parts.admin.allRecords(account.id, QStringLiteral("grant")),
                                Json {{"timetable", {{"enabled", false}, {"full", false}}},
                                      {"grades", {{"enabled", false}}}});
    Json facts(m_parts.admin.allRecords(account.id, QStringLiteral("fact")));
    return Json {
        {"account",
         {{"id", account.id},
          {"username", jsonText(account.username)},
          {"admin", account.admin},
          {"disabled", account.disabled}}},
        {"preferences", {{"version", settings.version}, {"settings", settings.settings}}},
        {"active_sessions", m_parts.admin.activeSessions(account.id)},
        {"file_count", m_parts.admin.fileCount(account.id)},
        {"message_quota", m_parts.conversation.messageQuota(account.id)},
        {"profile", {{"profile", {{"facts", std::move(facts)}}}}},
        {"attention", Json(m_parts.admin.allRecords(account.id, QStringLiteral("attention")))},
        {"timetable", grant.value("timetable", Json::object())},
        {"grades", grant.value("grades", Json::object())},
        {"usage", {{"totals", usageTotals(account.id)}}}};
}

Reply AdminApi::messages(ApiRequest &request)
{
    const Account account = target(request);
    Json page = m_parts.conversation.messagesPage(account.id, request.countQuery("before_seq"));
    return Json {{"messages", withEpochTimes(page["messages"])}, {"has_more", page["has_more"]}};
}

Reply AdminApi::campus(ApiRequest &request)
{
    const Account account = target(request);
    return Json {
        {"terms", Json(m_parts.admin.allRecords(account.id, QStringLiteral("term")))},
        {"grades",
         {{"records", Json(m_parts.admin.allRecords(account.id, QStringLiteral("grade")))}}}};
}

Reply AdminApi::files(ApiRequest &request)
{
    const Account account = target(request);
    const qint64 offset = request.countQuery("offset").value_or(0);
    const Page files = m_parts.admin.files(account.id, offset, pageSize);
    const Json documents = m_parts.admin.documents(account.id, offset, pageSize + 1);
    // Documents page along with the files: whichever list goes on makes another page.
    std::optional<qint64> next = files.next;
    Json shown = documents;
    if (shown.size() > std::size_t(pageSize)) {
        shown.erase(shown.end() - 1);
        next = offset + pageSize;
    }
    return Json {{"files", files.items}, {"documents", shown}, {"next_offset", nextOrNull(next)}};
}

Reply AdminApi::activity(ApiRequest &request)
{
    const Account account = target(request);
    const qint64 offset = request.countQuery("offset").value_or(0);
    const Page tasks = m_parts.admin.records(account.id, QStringLiteral("task"), offset, pageSize);
    const Page jobs = m_parts.admin.records(account.id, QStringLiteral("job"), offset, pageSize);
    const std::optional<qint64> next = tasks.next ? tasks.next : jobs.next;
    return Json {{"tasks", tasks.items}, {"jobs", jobs.items}, {"next_offset", nextOrNull(next)}};
}

Reply AdminApi::usage(ApiRequest &request)
{
    const Account account = target(request);
    const Page page = m_parts.admin.recordsBefore(account.id, QStringLiteral("usage"),
                                                  request.countQuery("before_seq"), pageSize);
    return Json {{"requests", page.items}, {"next_before_seq", nextOrNull(page.next)}};
}

Reply AdminApi::action(ApiRequest &request)
{
    const Account account = target(request);
    const Json body = request.jsonObject();
    const QString name = textMember(body, "action");
    static const QStringList actions {QStringLiteral("reset_password"),
                                      QStringLiteral("revoke_sessions"), QStringLiteral("disable"),
                                      QStringLiteral("enable")};
    if (!actions.contains(name))
        throw ApiError(400, QStringLiteral("未知的操作"));
    // Administrators are managed on the server itself; here their sessions can only be ended.
    if (account.admin && name != QLatin1String("revoke_sessions"))
        throw ApiError(403, QStringLiteral("不能对管理员账号执行此操作"));
    if (name == QLatin1String("reset_password")) {
        const QString password = textMember(body, "password");
        if (password.toUcs4().size() < minimumPasswordLength)
            throw ApiError(400, QStringLiteral("密码至少需要 10 个字符"));
        const qint64 id = account.id;
        return afterSlowWork<QByteArray>([password] { return AuthService::hashPassword(password); },
                                         [this, id](const QByteArray &hash) -> Reply {
                                             m_parts.auth.resetPassword(id, hash);
                                             m_parts.hub.signOut(id);
                                             return Json::object();
                                         });
    } else if (name == QLatin1String("enable")) {
        m_parts.db.setDisabled(account.id, false);
    } else {
        m_parts.db.transaction([&] {
            if (name == QLatin1String("disable"))
                m_parts.db.setDisabled(account.id, true);
            m_parts.auth.revokeSessions(account.id);
        });
    }
    if (name != QLatin1String("enable"))
        m_parts.hub.signOut(account.id);
    return Json::object();
}

Reply AdminApi::saveSettings(ApiRequest &request)
{
    const Account account = target(request);
    return devserver::saveSettings(m_parts.accounts, account.id, request.jsonObject());
}

Reply AdminApi::switchSchedule(ApiRequest &request)
{
    const Account account = target(request);
    const Json body = request.jsonObject();
    const auto enabled = body.find("enabled");
    if (enabled == body.end() || !enabled->is_boolean())
        throw ApiError(400, QStringLiteral("字段 enabled 必须是布尔值"));
    if (!m_parts.admin.updateRecord(account.id, QStringLiteral("task"),
                                    request.pathParameter(QStringLiteral("task")), "enabled",
                                    *enabled))
        throw ApiError(404, QStringLiteral("任务不存在"));
    return Json::object();
}

Reply AdminApi::fileTicket(ApiRequest &request)
{
    const Account account = target(request);
    const std::optional<StoredFile> file
        = m_parts.files.file(account.id, request.pathParameter(QStringLiteral("file")));
    if (!file)
        throw ApiError(404, QStringLiteral("文件不存在"));
    return m_parts.filesApi.downloadTicket(account.id, *file);
}

Reply AdminApi::document(ApiRequest &request)
{
    const Account account = target(request);
    const std::optional<Json> asset
        = m_parts.chat.asset(account.id, request.pathParameter(QStringLiteral("document")));
    if (!asset)
        throw ApiError(404, QStringLiteral("文档不存在"));
    return *asset;
}

Reply AdminApi::policy(std::optional<qint64> accountId)
{
    const StoredPolicy stored
        = accountId ? m_parts.accounts.accountPolicy(*accountId) : m_parts.accounts.servicePolicy();
    Json answer {{"version", stored.version}};
    if (accountId) {
        const QuotaPolicy effective = m_parts.accounts.quotaPolicy(*accountId);
        answer["settings"] = Json {
            {"campus_binding_required", nullableBool(stored.settings.campusBindingRequired)},
            {"daily_message_limit", nullableInteger(stored.settings.dailyMessageLimit)}};
        answer["effective"] = Json {{"campus_binding_required", effective.requiresBinding},
                                    {"daily_message_limit", effective.dailyLimit.value_or(0)}};
    } else {
        answer["settings"] = Json {
            {"registration_enabled", stored.settings.registrationEnabled},
            {"campus_binding_required", stored.settings.campusBindingRequired.value_or(false)},
            {"daily_message_limit", stored.settings.dailyMessageLimit.value_or(0)}};
        // This stand-in sends no mail.
        answer["email_ready"] = false;
    }
    if (stored.updatedAt) {
        answer["updated_at"] = *stored.updatedAt;
        answer["updated_by"] = jsonText(stored.updatedBy);
    }
    return answer;
}

Reply AdminApi::savePolicy(ApiRequest &request, std::optional<qint64> accountId)
{
    const Json body = request.jsonObject();
    const qint64 version = integerMember(body, "version");
    const auto found = body.find("settings");
    if (found == body.end() || !found->is_object())
        throw ApiError(400, QStringLiteral("字段 settings 缺失或类型不正确"));
    const Json &settings = *found;
    PolicySettings next;
    next.campusBindingRequired = optionalBool(settings, "campus_binding_required");
    next.dailyMessageLimit = optionalLimit(settings, "daily_message_limit");
    const QString by = request.account().username;
    std::optional<qint64> saved;
    if (accountId) {
        saved = m_parts.accounts.saveAccountPolicy(*accountId, version, next, by);
    } else {
        const StoredPolicy current = m_parts.accounts.servicePolicy();
        next.registrationEnabled = optionalBoolMember(settings, "registration_enabled",
                                                      current.settings.registrationEnabled);
        // The whole service has no rule to follow: unset means off and unlimited.
        next.campusBindingRequired = next.campusBindingRequired.value_or(false);
        next.dailyMessageLimit = next.dailyMessageLimit.value_or(0);
        saved = m_parts.accounts.saveServicePolicy(version, next, by);
    }
    if (!saved)
        throw ApiError(409, QStringLiteral("设置已被其他管理员更新，请重新加载后再保存。"));
    if (accountId)
        m_parts.conversation.quotaPolicyChanged(*accountId);
    return policy(accountId);
}

void AdminApi::registerTestRoutes(ApiServer &server)
{
    using Method = ApiServer::Method;
    server.route(Method::Post, QStringLiteral("/api/test/seed-accounts"), Access::Public,
                 [this](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const qint64 count = integerMember(body, "count");
                     const QString prefix = textMember(body, "prefix");
                     if (count < 1 || count > maxSeedAccounts || prefix.isEmpty())
                         throw ApiError(
                             400, QStringLiteral("count 必须在 1 到 1000 之间，prefix 不能为空"));
                     m_parts.db.transaction([&] {
                         for (qint64 i = 1; i <= count; ++i)
                             m_parts.auth.insertAccountWithoutPassword(
                                 prefix + QString::number(i).rightJustified(4, QLatin1Char('0')));
                     });
                     return Json {{"count", count}};
                 });
    server.route(Method::Post, QStringLiteral("/api/test/admin-records"), Access::Public,
                 [this](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const QString username = textMember(body, "username");
                     const QString kind = textMember(body, "kind");
                     const Json &records = arrayMember(body, "records");
                     if (!AdminStorage::recordKinds.contains(kind))
                         throw ApiError(400,
                                        QStringLiteral("kind 必须是 ")
                                            + AdminStorage::recordKinds.join(QStringLiteral("、")));
                     const std::optional<Account> account = m_parts.auth.findAccount(username);
                     if (!account)
                         throw ApiError(404, QStringLiteral("用户不存在"));
                     m_parts.admin.insertRecords(account->id, kind, records);
                     return Json {{"count", records.size()}};
                 });
}

} // namespace zhixiu::devserver
