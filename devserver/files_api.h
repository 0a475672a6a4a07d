#pragma once

#include "api_request.h"
#include "file_storage.h"

namespace zhixiu::devserver {

class ApiServer;
class AuthService;
class Conversation;

// Uploads, file messages, previews and downloads:
//   POST "/api/chat/files?filename=" (raw bytes), POST "/api/chat/files/send",
//   GET "/api/chat/files/{id}/preview" and "/download" (bearer, or a one-time "ticket" from
//   POST "/api/chat/files/{id}/download-ticket"). Only the owner reaches a file.
class FilesApi
{
public:
    static constexpr qsizetype maxFileBytes = 20 * 1024 * 1024;

    FilesApi(FileStorage &files, AuthService &auth, Conversation &conversation, qint64 ticketTtlMs);

    void registerRoutes(ApiServer &server);
    // {"url": a one-time download address of the file, relative to the service's origin}.
    Json downloadTicket(qint64 accountId, const StoredFile &file);

private:
    Reply upload(ApiRequest &request);
    Reply send(ApiRequest &request);
    Reply issueTicket(ApiRequest &request);
    Reply serve(ApiRequest &request, bool preview);
    // The file the request may read: the bearer's or the ticket's, and only its owner's.
    StoredFile readableFile(ApiRequest &request);

    FileStorage &m_files;
    AuthService &m_auth;
    Conversation &m_conversation;
    qint64 m_ticketTtlMs;
};

} // namespace zhixiu::devserver
