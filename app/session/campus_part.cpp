/*
 * Keeps the campus account up to date with background checks that never overlap. A timer, a new
 * visitor, the shown conversation and the app's return all start check(), which settles a pending
 * revocation first and then, if the visitor permits it, repairs. The timer is made when the
 * conversation is first shown and belongs to the part, so it stops with it.
 */
#include "session/campus_part.h"

#include "campus/log.h"
#include "platform/device_notifications.h"
#include "service/detached_task.h"
#include "service/errors.h"

#include <QTimer>

namespace zhixiu {

CampusPart::CampusPart(ChatClient &client, platform::Platform platform, CampusPartOptions options)
    : m_options(std::move(options))
{
    m_account = new campus::CampusAccount(client, std::move(platform), std::nullopt,
                                          m_options.account, this);
}

CampusPart::~CampusPart() = default;

void CampusPart::setRepairVisitor(std::shared_ptr<campus::TquRepairVisitor> visitor)
{
    m_visitor = std::move(visitor);
    // A new screen may ask what the one before was told.
    m_account->resetRepairs();
    if (m_visitor)
        runDetached(check());
}

QCoro::Task<void> CampusPart::check()
{
    return checkIn(this);
}

// Static and holding a QPointer, so a check still waiting when the part is destroyed finds self
// null instead of touching freed memory.
QCoro::Task<void> CampusPart::checkIn(QPointer<CampusPart> self)
{
    // A check that finds another one running returns at once and is not queued.
    if (!self || self->m_checking || !platform::DeviceNotifications::supported())
        co_return;
    self->m_checking = true;
    try {
        QCoro::Task<void> settling = self->m_account->settleRevocation();
        co_await settling;
    } catch (...) {
        // The grants show as leaving meanwhile; the next check tries again.
        qCWarning(lcCampus) << "pending revocation not settled:" << currentErrorKind();
    }
    if (self && self->m_visitor && self->m_visitor->canVisit()) {
        QCoro::Task<void> repairing = self->m_account->repair(self->m_visitor);
        co_await repairing;
    }
    if (self)
        self->m_checking = false;
}

void CampusPart::conversationShown()
{
    if (!m_timer && platform::DeviceNotifications::supported()) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] { runDetached(check()); });
        m_timer->start(m_options.interval);
    }
    runDetached(check());
}

void CampusPart::resumed()
{
    runDetached(check());
}

} // namespace zhixiu
