#pragma once

#include "models/personal_models.h"
#include "platform/platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/chat_timers.h"
#include "session/session_part.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

namespace zhixiu {

class CampusPart;

// One signed-in session: owns the signed-in client, its conversation store and the parts that
// live beside them, runs the sign-out, and hands screens what they need. Made by the sign-in
// gate for every sign-in, disposed when the user is signed out.
class Session : public QObject
{
    Q_OBJECT

public:
    enum class LeaveResult {
        // Signed out on the service and on the device; dispose the session.
        SignedOut,
        // The logout request failed; the user stays signed in.
        StillSignedIn,
        // A sign-out is already running.
        Busy,
    };

    // Takes the signed-in client and makes the conversation store and the personal model
    // worker for it.
    Session(platform::Platform platform, ChatClient *client,
            std::shared_ptr<ChatTimers> timers = std::make_shared<ChatTimers>(),
            QObject *parent = nullptr);
    ~Session() override;

    ChatClient &client() const { return *m_client; }
    ChatStore &store() const { return *m_store; }
    const platform::Platform &platform() const { return m_platform; }
    // The client's personal model worker.
    PersonalModels &personalModels() const { return *m_personalModels; }

    // The campus account and its checks; none once disposed.
    CampusPart *campus() const { return m_campus; }

    void addPart(std::unique_ptr<SessionPart> part);

    // Passed on to every part.
    void conversationShown();
    void resumed();

    // Signs out: the parts' goodbyes and the logout request (not when `expired`), the
    // conversation cache, the parts' sign-out and the kept token. A user's own sign-out that
    // cannot reach the service leaves the user signed in.
    QCoro::Task<LeaveResult> leave(bool expired = false);
    bool leaving() const { return m_leaving; }

    // Stops the store, which closes the client, and drops the parts. Idempotent.
    void dispose();
    // The token is known to be revoked (say, by a password change): ends the session as the
    // service's 401 would.
    void expire();

Q_SIGNALS:
    // The service no longer accepts the token; the owner signs out as expired.
    void expired();

private:
    void watchUnauthorized();

    platform::Platform m_platform;
    QPointer<ChatClient> m_client;
    QPointer<ChatStore> m_store;
    std::shared_ptr<PersonalModels> m_personalModels;
    std::vector<std::unique_ptr<SessionPart>> m_parts;
    CampusPart *m_campus = nullptr;
    bool m_leaving = false;
    bool m_disposed = false;
};

} // namespace zhixiu
