#pragma once

#include "platform/secure_store.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>

namespace zhixiu {

class ChatClient;

// The secure-store key of the sign-in kept for a service origin.
QString loginKey(const QString &origin);

// The origin whose sign-ins earlier versions kept under their own key.
inline const QString legacyDevelopmentOrigin = QStringLiteral("http://localhost:8000");

// Token of the sign-in kept for this base. For the default base, a sign-in kept under the former
// development origin's key is deleted.
QCoro::Task<std::optional<QString>> restoreOfficialLogin(platform::SecureStore &store, QUrl base);

// Keeps the client's token for its origin, so the next start signs in without the form.
QCoro::Task<void> keepSignIn(platform::SecureStore &store, const ChatClient &client);

} // namespace zhixiu
