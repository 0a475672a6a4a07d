#pragma once

#include "campus/campus_account.h"
#include "session/session_part.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

class QTimer;

namespace zhixiu {

class ChatClient;

struct CampusPartOptions
{
    // How often the campus services are checked while the conversation is on view.
    std::chrono::milliseconds interval {10'000};
    campus::CampusAccountOptions account;
};

// Puts the campus account into the session: from the conversation's start on it settles a
// revocation left pending by an offline logout and, every interval and whenever the app comes
// back, lets the account repair the campus services this device granted, through the visitor
// of the screen that hosts background visits.
class CampusPart : public QObject, public SessionPart
{
    Q_OBJECT

public:
    CampusPart(ChatClient &client, platform::Platform platform, CampusPartOptions options = {});
    ~CampusPart() override;

    campus::CampusAccount &account() const { return *m_account; }
    // The conversation screen hands its visitor over while it lives; none: no repairs.
    void setRepairVisitor(std::shared_ptr<campus::TquRepairVisitor> visitor);

    // Settles, then repairs when the visitor allows; never fails.
    QCoro::Task<void> check();
    bool checking() const { return m_checking; }

    void conversationShown() override;
    void resumed() override;

private:
    static QCoro::Task<void> checkIn(QPointer<CampusPart> self);

    CampusPartOptions m_options;
    QPointer<campus::CampusAccount> m_account;
    std::shared_ptr<campus::TquRepairVisitor> m_visitor;
    QTimer *m_timer = nullptr;
    bool m_checking = false;
};

} // namespace zhixiu
