#pragma once

#include "api_request.h"

#include <functional>

namespace zhixiu::devserver {

class AdminStorage;
class ApiServer;
class CampusStorage;
class Conversation;
class Database;
struct CampusGrant;

// What a campus upload's body may hold: a whole term's timetable or every grade record, far above
// the other routes' limit.
inline constexpr qsizetype maxCampusUploadBytes = 8 * 1024 * 1024;

// The account's campus grants and what they let devices hand over, each answer the grant's new
// state: "/api/campus/tqu/timetable" and "/api/campus/tqu/grades" (GET state, POST upload),
// "/api/campus/tqu/permissions", "/api/campus/tqu/grades/permissions",
// "/api/campus/tqu/services" (GET) and "/api/campus/tqu/services/{key}/permissions" and
// "/connect" (POST). Terms and grade records are the administration records "term" and "grade",
// the grants' summary the record "grant".
class CampusApi
{
public:
    struct Parts
    {
        Database &db;
        CampusStorage &campus;
        AdminStorage &admin;
        Conversation &conversation;
    };

    explicit CampusApi(const Parts &parts);

    void registerRoutes(ApiServer &server);
    // Test control: POST "/api/test/campus/service" sets a service's state, GET
    // "/api/test/campus" shows everything stored, cookies included.
    void registerTestRoutes(ApiServer &server);

private:
    Json timetable(qint64 accountId);
    Json grades(qint64 accountId);
    Json service(qint64 accountId, const QString &key);
    Json services(qint64 accountId);

    Reply saveTimetablePermissions(ApiRequest &request);
    Reply saveGradesPermissions(ApiRequest &request);
    Reply uploadTimetable(ApiRequest &request);
    Reply uploadGrades(ApiRequest &request);
    Reply saveServicePermissions(ApiRequest &request);
    Reply connectService(ApiRequest &request);
    Reply setServiceState(ApiRequest &request);
    Reply stored(ApiRequest &request);

    // Switches the timetable or grades grant for body's "version", "enabled" and "source_id";
    // off deletes the uploaded records of that kind. adjust sets what only one kind has.
    void switchDataGrant(qint64 accountId, const QString &kind, const QString &records,
                         const Json &body, const std::function<void(CampusGrant &)> &adjust);
    // The records that sum up the grants for the administrators' account page.
    void saveGrantRecord(qint64 accountId);
    // Whether the account's campus binding changed; live connections then hear the new quota.
    void serviceChanged(qint64 accountId, bool wasBound);

    Parts m_parts;
};

} // namespace zhixiu::devserver
