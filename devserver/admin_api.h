#pragma once

#include "api_request.h"

namespace zhixiu::devserver {

class AccountStorage;
class AdminStorage;
class ApiServer;
class AuthService;
class ChatStorage;
class Conversation;
class FileStorage;
class FilesApi;
class RealtimeHub;

// The administrators' API, refused with 403 to everyone else:
//   "/api/admin/users" (GET list with "q" and "offset"; POST create),
//   "/api/admin/users/{id}" (GET detail) and below it "/messages", "/campus", "/files",
//   "/activity", "/usage" (GET, paged), "/actions", "/settings", "/schedules/{task}",
//   "/files/{file}/ticket" (POST), "/documents/{document}" (GET), "/policy" (GET, POST),
//   and "/api/admin/policy" (GET, POST) for the whole service.
class AdminApi
{
public:
    static constexpr int userPageSize = 50;
    static constexpr int pageSize = 20;
    static constexpr int minimumPasswordLength = 10;

    struct Parts
    {
        Database &db;
        AuthService &auth;
        AccountStorage &accounts;
        AdminStorage &admin;
        Conversation &conversation;
        ChatStorage &chat;
        FileStorage &files;
        FilesApi &filesApi;
        RealtimeHub &hub;
    };

    explicit AdminApi(const Parts &parts);

    void registerRoutes(ApiServer &server);
    // Test control: "/api/test/seed-accounts" and "/api/test/admin-records".
    void registerTestRoutes(ApiServer &server);

private:
    // The account the path names; 403 unless the caller is an administrator, 404 when unknown.
    Account target(ApiRequest &request);
    Reply listUsers(ApiRequest &request);
    Reply createUser(ApiRequest &request);
    Reply detail(ApiRequest &request);
    Reply messages(ApiRequest &request);
    Reply campus(ApiRequest &request);
    Reply files(ApiRequest &request);
    Reply activity(ApiRequest &request);
    Reply usage(ApiRequest &request);
    Reply action(ApiRequest &request);
    Reply saveSettings(ApiRequest &request);
    Reply switchSchedule(ApiRequest &request);
    Reply fileTicket(ApiRequest &request);
    Reply document(ApiRequest &request);
    Reply policy(std::optional<qint64> accountId);
    Reply savePolicy(ApiRequest &request, std::optional<qint64> accountId);
    Json usageTotals(qint64 accountId);

    Parts m_parts;
};

} // namespace zhixiu::devserver
