/*
 * Builds the HTTP calls for the campus grants and turns their JSON answers into plain structs. The
 * coroutines pick a path and hand it to ChatClient::request(), which sends a GET without a body
 * and a POST with one, and they return the raw answer. Callers then pass that answer to the
 * matching read function, which does no I/O and replaces missing or wrongly typed fields instead
 * of throwing. Nothing is kept between calls.
 */
#include "service/campus_api.h"

#include "service/chat_client.h"
#include "service/json_fields.h"

#include <QUrl>

namespace zhixiu::campus_api {

using json = nlohmann::ordered_json;
using json_fields::integerAt;
using json_fields::isTrue;
using json_fields::member;

namespace {

// Yields none both for an absent member and for one that is not a string, so callers cannot tell
// the two apart; an empty string still counts as a value.
std::optional<QString> text(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

// The key is percent-encoded because it becomes one path segment: "a/b" with "connect" ends in
// "/services/a%2Fb/connect", where a raw slash would add a segment.
QString servicePath(const QString &key, const char *action)
{
    return QStringLiteral("/api/campus/tqu/services/")
        + QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('/')
        + QLatin1String(action);
}

} // namespace

TimetableState readTimetable(const json &answer)
{
    TimetableState state;
    state.version = integerAt(answer, "version").value_or(0);
    state.enabled = isTrue(answer, "enabled");
    state.full = isTrue(answer, "full");
    state.sourceId = text(answer, "source_id");
    const json *terms = member(answer, "terms");
    // An absent or non-array "terms" leaves the list empty, while the fields read above keep their
    // values.
    if (terms && terms->is_array())
        for (const json &entry : *terms) {
            const std::optional<qint64> year = integerAt(entry, "year");
            const std::optional<qint64> semester = integerAt(entry, "semester");
            // A term without both numbers could not be named or matched.
            if (!year || !semester)
                continue;
            const json *monday = member(entry, "week_one_monday");
            // The Monday stays JSON so that it can be sent back as it came; anything but a string
            // becomes an explicit null.
            state.terms.push_back({*year, *semester, integerAt(entry, "synced_at"),
                                   monday && monday->is_string() ? *monday : json(nullptr)});
        }
    return state;
}

GradesState readGrades(const json &answer)
{
    GradesState state;
    state.version = integerAt(answer, "version").value_or(0);
    state.enabled = isTrue(answer, "enabled");
    state.sourceId = text(answer, "source_id");
    // A missing count reads as 0, but a missing sync time below stays none, so "not synced" is
    // distinct from time 0.
    state.count = integerAt(answer, "count").value_or(0);
    state.syncedAt = integerAt(answer, "synced_at");
    return state;
}

ServiceState readService(const json &services, const QString &key)
{
    ServiceState state;
    // Must be a named local: member() gets a pointer into its buffer.
    const std::string name = key.toStdString();
    const json *entry = member(services, name.c_str());
    if (!entry || !entry->is_object())
        return state;
    state.version = integerAt(*entry, "version").value_or(0);
    state.enabled = isTrue(*entry, "enabled");
    state.state = text(*entry, "state").value_or(QString());
    state.sourceId = text(*entry, "source_id");
    state.allowUnreadDetail = isTrue(*entry, "allow_unread_detail");
    return state;
}

QCoro::Task<json> timetable(ChatClient &client)
{
    const QString path = QStringLiteral("/api/campus/tqu/timetable");
    co_return co_await client.request(path);
}

QCoro::Task<json> grades(ChatClient &client)
{
    const QString path = QStringLiteral("/api/campus/tqu/grades");
    co_return co_await client.request(path);
}

QCoro::Task<json> services(ChatClient &client)
{
    const QString path = QStringLiteral("/api/campus/tqu/services");
    co_return co_await client.request(path);
}

QCoro::Task<json> setTimetablePermission(ChatClient &client, json body)
{
    const QString path = QStringLiteral("/api/campus/tqu/permissions");
    co_return co_await client.request(path, std::move(body));
}

QCoro::Task<json> setGradesPermission(ChatClient &client, json body)
{
    const QString path = QStringLiteral("/api/campus/tqu/grades/permissions");
    co_return co_await client.request(path, std::move(body));
}

QCoro::Task<json> uploadTimetable(ChatClient &client, json body)
{
    // Same path as timetable(); only the presence of a body makes this a POST.
    const QString path = QStringLiteral("/api/campus/tqu/timetable");
    co_return co_await client.request(path, std::move(body));
}

QCoro::Task<json> uploadGrades(ChatClient &client, json body)
{
    const QString path = QStringLiteral("/api/campus/tqu/grades");
    co_return co_await client.request(path, std::move(body));
}

QCoro::Task<json> closeService(ChatClient &client, QString key, json body)
{
    const QString path = servicePath(key, "permissions");
    co_return co_await client.request(path, std::move(body));
}

// Key and body are taken by value, so the suspended coroutine owns them; the client is held by
// reference and must outlive the task.
QCoro::Task<json> connectService(ChatClient &client, QString key, json body)
{
    const QString path = servicePath(key, "connect");
    co_return co_await client.request(path, std::move(body));
}

} // namespace zhixiu::campus_api
