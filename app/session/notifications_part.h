#pragma once

#include "session/session_part.h"

#include <QObject>

namespace zhixiu {

class ChatStore;

// Device notifications for one sign-in: a notice for every new companion message while the
// window is not in front, cleared when the conversation shows, the app comes back and at
// sign-out.
class NotificationsPart : public QObject, public SessionPart
{
    Q_OBJECT

public:
    explicit NotificationsPart(ChatStore &store);

    void conversationShown() override;
    void resumed() override;
    QCoro::Task<void> signOut(bool expired) override;
};

} // namespace zhixiu
