#pragma once

#include <QCoroTask>

namespace zhixiu {

// A piece of a signed-in session that lives beside the conversation (the personal model
// worker, device notifications, the campus check, the update check). The session owns its
// parts, tells them what happens to the session, and runs their share of the sign-out in the
// order they were added.
class SessionPart
{
public:
    virtual ~SessionPart() = default;

    // The conversation screen is on view, after the launch overlay has gone.
    virtual void conversationShown() { }
    // The application came back to the foreground.
    virtual void resumed() { }
    // The user signs out: before the logout request, while the token is still good.
    virtual QCoro::Task<void> detach() { co_return; }
    // The user's sign-out did not go through (the service could not be reached after the
    // goodbyes); the session goes on.
    virtual void stayed() { }
    // The sign-out goes through, after the conversation cache is gone; `expired` when the
    // service ended the sign-in rather than the user.
    virtual QCoro::Task<void> signOut(bool expired)
    {
        Q_UNUSED(expired);
        co_return;
    }
};

} // namespace zhixiu
