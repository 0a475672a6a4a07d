#include "session/sign_in.h"

#include "service/chat_client.h"

namespace zhixiu {

QString loginKey(const QString &origin)
{
    return QStringLiteral("zhixiu.") + origin;
}

QCoro::Task<std::optional<QString>> restoreOfficialLogin(platform::SecureStore &store, QUrl base)
{
    const QString key = loginKey(ChatClient::originOf(base));
    std::optional<QString> token = co_await store.read(key);
    // A token of the plain-http development origin is never sent to the real service.
    if (ChatClient::originOf(base) == ChatClient::originOf(ChatClient::defaultBase))
        co_await store.remove(loginKey(legacyDevelopmentOrigin));
    co_return token;
}

QCoro::Task<void> keepSignIn(platform::SecureStore &store, const ChatClient &client)
{
    const QString key = loginKey(client.origin());
    const QString token = client.token().value_or(QString());
    co_await store.write(key, token);
}

} // namespace zhixiu
