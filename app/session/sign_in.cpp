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
    if (ChatClient::originOf(base) == ChatClient::originOf(ChatClient::defaultBase)) {
        const QString legacy = loginKey(legacyDevelopmentOrigin);
        if (!token) {
            token = co_await store.read(legacy);
            if (token) {
                co_await store.write(key, *token);
                co_await store.remove(legacy);
            }
        } else {
            co_await store.remove(legacy);
        }
    }
    co_return token;
}

QCoro::Task<void> keepSignIn(platform::SecureStore &store, const ChatClient &client)
{
    const QString key = loginKey(client.origin());
    const QString token = client.token().value_or(QString());
    co_await store.write(key, token);
}

} // namespace zhixiu
