#pragma once

#include "await.h"
#include "platform/platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"

#include <QUrl>

#include <chrono>
#include <memory>

namespace zhixiu::testing {

// The bearer token of a native sign-in of the devserver's test account ("alice", started with
// "--user alice:alice-pass-1"), asked for through `control`.
inline QString signInTestAccount(ChatClient &control)
{
    nlohmann::ordered_json login = nlohmann::ordered_json::object();
    login["username"] = "alice";
    login["password"] = "alice-pass-1";
    login["native"] = true;
    const auto answer = await(control.request(QStringLiteral("/api/auth/login"), login));
    return QString::fromStdString(answer.at("token"));
}

// A store on a fresh client of `origin` signed in with `token`, with the tests' short time
// limits; the store owns the client.
inline std::unique_ptr<ChatStore> storeSignedIn(const QUrl &origin, const QString &token,
                                                const platform::Platform &platform,
                                                std::shared_ptr<ChatTimers> timers)
{
    using namespace std::chrono_literals;
    auto *client = new ChatClient(platform.random, origin);
    client->restoreSignIn(token);
    client->setTimeLimits({1000ms, 1000ms, 300ms});
    auto store = std::make_unique<ChatStore>(client, platform.secureStore, platform.preferences,
                                             platform.random, std::move(timers));
    client->setParent(store.get());
    return store;
}

} // namespace zhixiu::testing
