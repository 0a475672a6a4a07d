#pragma once

#include "session/session_part.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace zhixiu {

namespace campus {
class CampusAccount;
}
namespace platform {
class Preferences;
}

class Session;

// The device's own notification choices, kept in the preferences.
struct NotificationChoices
{
    static const QString quietDuringClassKey;
    static const QString showContentKey;

    // "上课时不打扰": no notification while a class of the device's timetable is on.
    bool quietDuringClass = false;
    // "通知中显示消息内容": the message's text in the notification.
    bool showContent = true;

    static NotificationChoices read(const platform::Preferences &preferences);
};

struct NotificationsOptions
{
    // Empty: the current time.
    std::function<QDateTime()> clock;
    // How often a held summary looks at the clock again: the clock can jump (suspend, a
    // changed time) while a timer waits.
    std::chrono::milliseconds recheck {60'000};
};

// Device notifications for one sign-in: a notice for every new companion message while the
// window is not in front, cleared when the conversation shows, the app comes back and at
// sign-out. While quiet during class is on and a class of the device's timetable copy is on,
// the notices are held back and summed up in one when the class ends.
class NotificationsPart : public QObject, public SessionPart
{
    Q_OBJECT

public:
    explicit NotificationsPart(Session &session, NotificationsOptions options = {});
    ~NotificationsPart() override;

    // Companion messages held back during the current class.
    int held() const { return m_held; }

    void conversationShown() override;
    void resumed() override;
    QCoro::Task<void> signOut(bool expired) override;

private:
    static QCoro::Task<void> notify(QPointer<NotificationsPart> self,
                                    nlohmann::ordered_json record);
    QDateTime now() const;
    void hold(const QDateTime &end);
    void armSummary();
    void summarize();

    NotificationsOptions m_options;
    std::shared_ptr<platform::Preferences> m_preferences;
    QPointer<campus::CampusAccount> m_campus;
    QTimer *m_summary = nullptr;
    QDateTime m_classEnd;
    int m_held = 0;
};

} // namespace zhixiu
