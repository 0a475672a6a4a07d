#include "session/notifications_part.h"

#include "campus/campus_account.h"
#include "campus/class_timetable.h"
#include "platform/device_notifications.h"
#include "platform/preferences.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "session/campus_part.h"
#include "session/log.h"
#include "session/session.h"

#include <QTimer>

#include <algorithm>

namespace zhixiu {

using platform::DeviceNotifications;

const QString NotificationChoices::quietDuringClassKey
    = QStringLiteral("zhixiu.notifications.quietDuringClass");
const QString NotificationChoices::showContentKey
    = QStringLiteral("zhixiu.notifications.showContent");

NotificationChoices NotificationChoices::read(const platform::Preferences &preferences)
{
    NotificationChoices choices;
    choices.quietDuringClass = preferences.boolean(quietDuringClassKey).value_or(false);
    choices.showContent = preferences.boolean(showContentKey).value_or(true);
    return choices;
}

NotificationsPart::NotificationsPart(Session &session, NotificationsOptions options)
    : m_options(std::move(options))
    , m_preferences(session.platform().preferences)
    , m_summary(new QTimer(this))
{
    if (session.campus())
        m_campus = &session.campus()->account();
    m_summary->setSingleShot(true);
    connect(m_summary, &QTimer::timeout, this, &NotificationsPart::armSummary);
    connect(&session.store(), &ChatStore::companionMessage, this,
            [this](const nlohmann::ordered_json &record) { runDetached(notify(this, record)); });
}

NotificationsPart::~NotificationsPart() = default;

QDateTime NotificationsPart::now() const
{
    return m_options.clock ? m_options.clock() : QDateTime::currentDateTime();
}

QCoro::Task<void> NotificationsPart::notify(QPointer<NotificationsPart> self,
                                            nlohmann::ordered_json record)
{
    if (!self)
        co_return;
    // Read for every message: a changed choice applies to the next notification.
    const NotificationChoices choices = self->m_preferences
        ? NotificationChoices::read(*self->m_preferences)
        : NotificationChoices();
    if (choices.quietDuringClass && self->m_campus) {
        std::optional<campus::ClassSlot> slot;
        try {
            QCoro::Task<std::optional<campus::ClassTimetable>> reading
                = self->m_campus->classTimetable();
            const std::optional<campus::ClassTimetable> timetable = co_await reading;
            if (self && timetable)
                slot = campus::currentClass(*timetable, self->now());
        } catch (...) {
            // Without the copy nothing is muted.
            qCWarning(lcSession) << "timetable copy not read:" << currentErrorKind();
        }
        if (!self)
            co_return;
        if (slot) {
            // Only what would have been shown is held back and counted.
            QCoro::Task<bool> asking = DeviceNotifications::windowAway();
            const bool away = co_await asking;
            if (self && away)
                self->hold(slot->end);
            co_return;
        }
    }
    co_await DeviceNotifications::message(std::move(record), choices.showContent);
}

void NotificationsPart::hold(const QDateTime &end)
{
    // A late timer (the device slept through the end) still sums the earlier class up first.
    if (m_held > 0 && end != m_classEnd)
        summarize();
    m_classEnd = end;
    ++m_held;
    armSummary();
}

void NotificationsPart::armSummary()
{
    if (m_held == 0)
        return;
    const qint64 left = now().msecsTo(m_classEnd);
    if (left <= 0) {
        summarize();
        return;
    }
    m_summary->start(std::chrono::milliseconds(std::min<qint64>(left, m_options.recheck.count())));
}

void NotificationsPart::summarize()
{
    m_summary->stop();
    const int held = std::exchange(m_held, 0);
    if (held > 0)
        runDetached(
            DeviceNotifications::notice(QStringLiteral("上课期间芷岫发来 %1 条消息").arg(held)));
}

void NotificationsPart::conversationShown()
{
    runDetached([]() -> QCoro::Task<void> {
        co_await DeviceNotifications::requestPermission();
        co_await DeviceNotifications::clear();
    }());
}

void NotificationsPart::resumed()
{
    // The user is back and sees what came during the class: nothing is left to sum up.
    m_summary->stop();
    m_held = 0;
    runDetached(DeviceNotifications::clear());
}

QCoro::Task<void> NotificationsPart::signOut(bool)
{
    m_summary->stop();
    m_held = 0;
    co_await DeviceNotifications::clear();
}

} // namespace zhixiu
