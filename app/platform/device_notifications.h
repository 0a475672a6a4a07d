#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>

namespace zhixiu::platform {

// The window the notifications speak for; installed once by the app root from the device
// channel. `isActive` answers nothing when the shell cannot tell.
struct NotificationWindow
{
    std::function<QCoro::Task<std::optional<bool>>()> isActive;
    std::function<void()> activate;
};

// The program's one door to system notifications: a notice when the companion writes while
// the user is not looking, cleared when the user comes back; a test notice and the system's
// notification settings. Process-wide; released once when the program exits. On Linux it
// speaks to the freedesktop notification service on the session bus, which may come and go.
class DeviceNotifications
{
public:
    // A notification service that is missing or refuses to start.
    struct StateError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    // The operations are coroutines that may outlive their callers' arguments: they take them
    // by value.
    static bool supported();
    static void setWindow(NotificationWindow window);

    static QCoro::Task<void> requestPermission();
    static QCoro::Task<void> clear();
    static QCoro::Task<void> openSettings();
    static QCoro::Task<void> saveTheme(bool dark);
    // Whether the shell says the window is not in front: only then is anything shown.
    static QCoro::Task<bool> windowAway();
    // Notifies about one companion message, unless the window is in front. Without
    // `showContent` the body names neither the text nor a file.
    static QCoro::Task<void> message(nlohmann::ordered_json record, bool showContent = true);
    // A notification with `body` of the program's own, unless the window is in front.
    static QCoro::Task<void> notice(QString body);
    // "sent", "unavailable" or "error".
    static QCoro::Task<QString> test();
    static void disposeWindows();

    // Runs an operation and swallows its failures: notifications are never worth an error.
    static QCoro::Task<void> call(QString name, QVariantMap arguments = {});
    // The platform's own handling of an operation; throws StateError when the service is not
    // there.
    static QCoro::Task<void> windowsCall(QString name, QVariantMap arguments = {});
};

} // namespace zhixiu::platform
