#pragma once

#include "api_request.h"

#include <QHash>
#include <QString>

namespace zhixiu::devserver {

class ApiServer;
class Database;

// "/api/diagnostics": whether an account's client should upload diagnostics, and the uploads.
// Each account gets one random session per server run; uploads for any other session are
// refused so that a client from an earlier run stops.
class DiagnosticsApi
{
public:
    static constexpr std::size_t maxBatchEntries = 100;

    explicit DiagnosticsApi(Database &db);

    void registerRoutes(ApiServer &server);

private:
    QString sessionOf(const Account &account);
    Reply state(ApiRequest &request);
    Reply upload(ApiRequest &request);

    Database &m_db;
    QHash<qint64, QString> m_sessions;
};

} // namespace zhixiu::devserver
