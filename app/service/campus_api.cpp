/*
 * Reads campus answers into plain state structs and sends the campus calls through
 * ChatClient::request. The two halves are separate: a call resolves to the raw JSON answer, and
 * the caller hands that to the matching read function. Calls without a body go out as GET and
 * calls with one as POST, so the timetable path serves both reading and uploading. Nothing is kept
 * here between calls.
 */
#include "service/campus_api.h"

#include "service/chat_client.h"
#include "service/json_fields.h"

#include <QUrl>

#include <limits>

namespace zhixiu::campus_api {

using json = nlohmann::ordered_json;
using json_fields::isTrue;
using json_fields::member;

namespace {

// Gives a value only for a JSON integer that fits qint64; 3.0 or "3" counts as absent.
std::optional<qint64> integer(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // The parser stores non-negative integers as unsigned, so the range is checked before the
    // cast: 9223372036854775808 would otherwise turn negative, and reads as absent instead.
    if (value->is_number_unsigned())
        return value->get<quint64>() > quint64(std::numeric_limits<qint64>::max())
            ? std::nullopt
            : std::optional<qint64>(qint64(value->get<quint64>()));
    return value->get<qint64>();
}

std::optional<QString> text(const json &object, const char *key)
{
    const json *value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

// The key is percent-encoded so that it stays one path segment: key "a/b" with action "connect"
// gives "/api/campus/tqu/services/a%2Fb/connect".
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
    state.version = integer(answer, "version").value_or(0);
    state.enabled = isTrue(answer, "enabled");
    state.full = isTrue(answer, "full");
    state.sourceId = text(answer, "source_id");
    const json *terms = member(answer, "terms");
    if (terms && terms->is_array())
        for (const json &entry : *terms) {
            const std::optional<qint64> year = integer(entry, "year");
            const std::optional<qint64> semester = integer(entry, "semester");
            // A term without both numbers could not be named or matched.
            if (!year || !semester)
                continue;
            // Anything but a string becomes JSON null, so weekOneMonday holds either a string or
            // null.
            const json *monday = member(entry, "week_one_monday");
            state.terms.push_back({*year, *semester, integer(entry, "synced_at"),
                                   monday && monday->is_string() ? *monday : json(nullptr)});
        }
    return state;
}

GradesState readGrades(const json &answer)
{
    GradesState state;
    state.version = integer(answer, "version").value_or(0);
    state.enabled = isTrue(answer, "enabled");
    state.sourceId = text(answer, "source_id");
    // A missing count reads as 0, while syncedAt stays empty when absent, so "no sync time"
    // remains distinct from time 0.
    state.count = integer(answer, "count").value_or(0);
    state.syncedAt = integer(answer, "synced_at");
    return state;
}

ServiceState readService(const json &services, const QString &key)
{
    ServiceState state;
    // Held in a local because member() takes a C string, which must stay valid during the lookup.
    const std::string name = key.toStdString();
    const json *entry = member(services, name.c_str());
    if (!entry || !entry->is_object())
        return state;
    state.version = integer(*entry, "version").value_or(0);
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

// The body is passed on as built by the caller. Its presence alone makes the request a POST, even
// if it holds JSON null.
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
    const QString path = QStringLiteral("/api/campus/tqu/timetable");
    co_return co_await client.request(path, std::move(body));
}

QCoro::Task<json> uploadGrades(ChatClient &client, json body)
{
    const QString path = QStringLiteral("/api/campus/tqu/grades");
    co_return co_await client.request(path, std::move(body));
}

// Nothing is added to the body here, so the caller must supply whatever the permissions call has
// to say.
QCoro::Task<json> closeService(ChatClient &client, QString key, json body)
{
    const QString path = servicePath(key, "permissions");
    co_return co_await client.request(path, std::move(body));
}

QCoro::Task<json> connectService(ChatClient &client, QString key, json body)
{
    const QString path = servicePath(key, "connect");
    co_return co_await client.request(path, std::move(body));
}

} // namespace zhixiu::campus_api
