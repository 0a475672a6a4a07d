#pragma once

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace zhixiu {

class ChatClient;

// The campus grants of the signed-in account: what the service may hold of the university
// (timetable, grades) and which campus services it may query. Every call answers with the new
// state; a refusal is an ordinary failure of the call. The read functions take an answer apart
// tolerantly: absent or wrongly typed members read as their defaults.
namespace campus_api {

struct TimetableTerm
{
    qint64 year = 0;
    qint64 semester = 0;
    std::optional<qint64> syncedAt;
    // Handed back unchanged when a sync of the same term has none of its own.
    nlohmann::ordered_json weekOneMonday;
};

struct TimetableState
{
    qint64 version = 0;
    bool enabled = false;
    bool full = false;
    std::optional<QString> sourceId;
    std::vector<TimetableTerm> terms;
};

struct GradesState
{
    qint64 version = 0;
    bool enabled = false;
    std::optional<QString> sourceId;
    qint64 count = 0;
    std::optional<qint64> syncedAt;
};

struct ServiceState
{
    qint64 version = 0;
    bool enabled = false;
    QString state;
    std::optional<QString> sourceId;
    bool allowUnreadDetail = false;
};

TimetableState readTimetable(const nlohmann::ordered_json &answer);
GradesState readGrades(const nlohmann::ordered_json &answer);
// One member of the services answer; the defaults when it is missing or not an object.
ServiceState readService(const nlohmann::ordered_json &services, const QString &key);

QCoro::Task<nlohmann::ordered_json> timetable(ChatClient &client);
QCoro::Task<nlohmann::ordered_json> grades(ChatClient &client);
QCoro::Task<nlohmann::ordered_json> services(ChatClient &client);
QCoro::Task<nlohmann::ordered_json> setTimetablePermission(ChatClient &client,
                                                           nlohmann::ordered_json body);
QCoro::Task<nlohmann::ordered_json> setGradesPermission(ChatClient &client,
                                                        nlohmann::ordered_json body);
QCoro::Task<nlohmann::ordered_json> uploadTimetable(ChatClient &client,
                                                    nlohmann::ordered_json body);
QCoro::Task<nlohmann::ordered_json> uploadGrades(ChatClient &client, nlohmann::ordered_json body);
// Turns the service off; the service drops its session and cache.
QCoro::Task<nlohmann::ordered_json> closeService(ChatClient &client, QString key,
                                                 nlohmann::ordered_json body);
QCoro::Task<nlohmann::ordered_json> connectService(ChatClient &client, QString key,
                                                   nlohmann::ordered_json body);

} // namespace campus_api
} // namespace zhixiu
