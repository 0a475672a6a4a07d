#pragma once

#include "await.h"
#include "campus/school_sites.h"
#include "campus/tqu_session.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/chat_client.h"

#include <QDir>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace zhixiu::testing {

// A devserver with alice signed in twice: `control` for the test's own calls, `client` for the
// code under test, with short time limits. Its data outlives a stop, so that it can come back.
struct CampusDevServer
{
    using json = nlohmann::ordered_json;

    QTemporaryDir data;
    std::unique_ptr<DevServerProcess> server;
    std::unique_ptr<ChatClient> control;
    std::unique_ptr<ChatClient> client;

    bool start(const MemoryPlatform &platform)
    {
        QDir(data.path()).removeRecursively();
        if (!startAt(0))
            return false;
        using namespace std::chrono_literals;
        control = std::make_unique<ChatClient>(platform.random, server->origin());
        await(control->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
        client = std::make_unique<ChatClient>(platform.random, server->origin());
        client->restoreSignIn(*control->token());
        client->setTimeLimits({2000ms, 2000ms, 300ms});
        return true;
    }

    // Starts the server (again) on `port`; 0: any.
    bool startAt(int port)
    {
        server = std::make_unique<DevServerProcess>(
            QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                         QStringLiteral("alice:alice-pass-1"), QStringLiteral("--no-companion"),
                         QStringLiteral("--data"), data.path(), QStringLiteral("--port"),
                         QString::number(port)});
        return server->start();
    }

    void stop()
    {
        client.reset();
        control.reset();
        server.reset();
    }

    json call(const QString &path, std::optional<json> body = std::nullopt)
    {
        return await(control->request(path, std::move(body)));
    }

    // This device's established campus login of alice, with a saved password.
    void storeLogin(const MemoryPlatform &platform, const QString &source) const
    {
        storeLogin(platform, client->origin(), source);
    }

    // The same for alice on the service at `origin`.
    static void storeLogin(const MemoryPlatform &platform, const QString &origin,
                           const QString &source)
    {
        campus::TquSession probe(origin, QStringLiteral("alice"), platform.secureStore,
                                 platform.random);
        platform.secureStore->values[probe.storageKey()]
            = QStringLiteral("{\"source_id\":\"%1\",\"cookies\":{},\"consent_version\":"
                             "\"tqu-timetable-v1\"}")
                  .arg(source);
        platform.secureStore->values[probe.loginKey()]
            = QStringLiteral(
                  "{\"enabled\":true,\"blocked\":false,\"source_id\":\"%1\",\"revision\":1,"
                  "\"username\":\"2023001\",\"password\":\"tqu-Pass-7\",\"cas_host\":\"%2\"}")
                  .arg(source, campus::schoolHosts().cas);
    }
};

} // namespace zhixiu::testing
