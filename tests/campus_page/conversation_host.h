#pragma once

#include "../campus/scripted_visitor.h"
#include "await.h"
#include "campus/tqu_session.h"
#include "campus_page/campus_connections.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "session/campus_part.h"
#include "ui/navigator.h"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <memory>

namespace zhixiu::testing {

// A stand-in for the conversation screen: a window whose navigator's first screen holds an
// input that keeps the focus, and a client signed in to a devserver as alice.
struct ConversationHost
{
    using json = nlohmann::ordered_json;

    std::unique_ptr<DevServerProcess> server;
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<QWidget> window;
    ui::Navigator *navigator = nullptr;
    QWidget *screen = nullptr;
    QLineEdit *input = nullptr;
    std::unique_ptr<CampusPart> part;
    std::unique_ptr<campus::CampusConnections> connections;

    bool start(const MemoryPlatform &platform)
    {
        server = std::make_unique<DevServerProcess>(
            QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                         QStringLiteral("alice:alice-pass-1"), QStringLiteral("--no-companion")});
        if (!server->start())
            return false;
        client = std::make_unique<ChatClient>(platform.random, server->origin());
        await(client->signIn(QStringLiteral("alice"), QStringLiteral("alice-pass-1")));
        window = std::make_unique<QWidget>();
        window->resize(1024, 768);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new ui::Navigator(window.get());
        layout->addWidget(navigator);
        screen = new QWidget;
        screen->setObjectName(QStringLiteral("conversation"));
        auto *screenLayout = new QVBoxLayout(screen);
        screenLayout->addStretch();
        input = new QLineEdit(screen);
        input->setAccessibleName(QStringLiteral("消息"));
        screenLayout->addWidget(input);
        screen->setFocusProxy(input);
        navigator->setRoot(screen);
        window->show();
        input->setFocus();
        return true;
    }

    // The session's campus part; the periodic check runs as the conversation shows.
    CampusPart &makePart(const MemoryPlatform &platform, CampusPartOptions options = {},
                         ChatClient *over = nullptr)
    {
        part = std::make_unique<CampusPart>(over ? *over : *client, platform.platform(),
                                            std::move(options));
        return *part;
    }

    // The campus check over the screen, mounted while the screen lives; checks at once.
    campus::CampusConnections &connect(const MemoryPlatform &platform,
                                       campus::CampusConnectionsOptions options = {})
    {
        if (!part)
            makePart(platform);
        QPointer<QWidget> mounted = screen;
        connections = std::make_unique<campus::CampusConnections>(
            platform.random, screen, [mounted] { return !mounted.isNull(); }, std::move(options));
        part->setRepairVisitor(connections->visitor());
        part->conversationShown();
        return *connections;
    }

    void stop()
    {
        if (part)
            part->setRepairVisitor(nullptr);
        connections.reset();
        part.reset();
        window.reset();
        client.reset();
        server.reset();
    }

    std::shared_ptr<campus::TquSession> session(const MemoryPlatform &platform) const
    {
        return std::make_shared<campus::TquSession>(client->origin(), QStringLiteral("alice"),
                                                    platform.secureStore, platform.random);
    }

    json call(const QString &path, std::optional<json> body = std::nullopt)
    {
        return await(client->request(path, std::move(body)));
    }

    // What the service stored for one campus service.
    json stored(const char *key)
    {
        return call(QStringLiteral("/api/test/campus"))["services"][key];
    }

    // This device hands a first session over, as the settings screen does.
    void grantHere(const MemoryPlatform &platform, const char *key, const QString &cookies)
    {
        campus::CampusAccount &account = (part ? *part : makePart(platform)).account();
        await(account.load());
        const std::shared_ptr<ScriptedVisitor> visitor = ScriptedVisitor::handingOver(cookies);
        await(account.connectService(*visitor, QString::fromLatin1(key)));
    }

    // A session handed over for `sourceId` without this device's knowing.
    void handOver(const char *key, const QString &sourceId, const QString &cookies)
    {
        const json version = call(QStringLiteral("/api/campus/tqu/services"))[key]["version"];
        call(QStringLiteral("/api/campus/tqu/services/%1/connect").arg(QLatin1String(key)),
             json {{"version", version},
                   {"source_id", sourceId.toStdString()},
                   {"cookies", cookies.toStdString()},
                   {"consent_version", "tqu-server-query-v1"},
                   {"allow_unread_detail", false}});
    }

    // What the service found when it last used the cookies.
    void setState(const char *key, const char *state, std::optional<QString> sourceId = {})
    {
        json body {{"key", key}, {"state", state}};
        if (sourceId)
            body["source_id"] = sourceId->toStdString();
        call(QStringLiteral("/api/test/campus/service"), body);
    }
};

} // namespace zhixiu::testing
