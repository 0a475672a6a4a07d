#include "platform/device_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <qcorodbuspendingcall.h>

namespace zhixiu::platform {

namespace {

Q_LOGGING_CATEGORY(lcNotifications, "zhixiu.notifications", QtInfoMsg)

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAppName = QStringLiteral("芷岫");
// The installed desktop entry (and icon) name, so that desktops tie notifications to the app.
const QString kDesktopEntry = QStringLiteral("cn.zhixiu.Zhixiu");
constexpr int kCallTimeoutMs = 5000;

class NotificationService;

struct State
{
    // Made on first use, released by disposeWindows.
    QPointer<NotificationService> service;
    bool disposed = false;
    NotificationWindow window;
};

State &state()
{
    static State instance;
    return instance;
}

// The notification service on the session bus as far as we know it: whether it renders markup
// in bodies, and the notifications of ours it still shows.
class NotificationService : public QObject
{
    Q_OBJECT

public:
    bool markup = false;
    QSet<uint> shown;

public Q_SLOTS:
    // Only our own notifications bring the window forward.
    void actionInvoked(uint id, const QString &)
    {
        if (shown.contains(id) && state().window.activate)
            state().window.activate();
    }
    void closed(uint id, uint) { shown.remove(id); }
};

QDBusMessage serviceCall(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    return message;
}

QCoro::Task<QDBusMessage> send(QDBusMessage message)
{
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, kCallTimeoutMs);
    QDBusMessage reply = co_await pending;
    co_return reply;
}

// The service is asked for its capabilities on every use: it may have restarted as another
// server, or gone.
QCoro::Task<NotificationService *> startedService()
{
    QDBusMessage request = serviceCall(QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = co_await send(request);
    if (state().disposed)
        co_return nullptr;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        throw DeviceNotifications::StateError("通知尚未准备好");
    if (!state().service) {
        auto *service = new NotificationService;
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), service,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), service,
                    SLOT(closed(uint, uint)));
        state().service = service;
    }
    state().service->markup
        = reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
    co_return state().service.data();
}

QString escapedMarkup(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
        .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
}

// The desktop's own notification settings, started directly (never through a shell) when one
// of the known ones is installed.
void openDesktopNotificationSettings()
{
    const std::pair<const char *, QStringList> candidates[] = {
        {"gnome-control-center", {QStringLiteral("notifications")}},
        {"systemsettings", {QStringLiteral("kcm_notifications")}},
        {"xfce4-notifyd-config", {}},
    };
    for (const auto &[program, arguments] : candidates) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(program));
        if (!path.isEmpty()) {
            QProcess::startDetached(path, arguments);
            return;
        }
    }
}

} // namespace

bool DeviceNotifications::supported()
{
    return true;
}

void DeviceNotifications::setWindow(NotificationWindow window)
{
    state().window = std::move(window);
}

QCoro::Task<void> DeviceNotifications::requestPermission()
{
    return call(QStringLiteral("requestNotifications"));
}

QCoro::Task<void> DeviceNotifications::clear()
{
    return call(QStringLiteral("clearNotifications"));
}

QCoro::Task<void> DeviceNotifications::openSettings()
{
    return call(QStringLiteral("notificationSettings"));
}

QCoro::Task<void> DeviceNotifications::saveTheme(bool dark)
{
    return call(QStringLiteral("saveTheme"), {{QStringLiteral("dark"), dark}});
}

QCoro::Task<bool> DeviceNotifications::windowAway()
{
    const NotificationWindow window = state().window;
    if (state().disposed || !window.isActive)
        co_return false;
    const std::optional<bool> active = co_await window.isActive();
    co_return active && !*active;
}

QCoro::Task<void> DeviceNotifications::message(nlohmann::ordered_json record, bool showContent)
{
    if (!co_await windowAway())
        co_return;
    QVariantMap arguments;
    const auto id = record.find("id");
    if (id != record.end() && id->is_string())
        arguments.insert(QStringLiteral("id"), QString::fromStdString(id->get<std::string>()));
    const auto text = record.find("text");
    const bool hasText
        = text != record.end() && text->is_string() && !text->get<std::string>().empty();
    QString body = QStringLiteral("发来了一条新消息");
    if (showContent)
        body = hasText ? QString::fromStdString(text->get<std::string>())
                       : QStringLiteral("发来了一个附件");
    arguments.insert(QStringLiteral("text"), body);
    const QString operation = QStringLiteral("notifyMessage");
    co_await call(operation, arguments);
}

QCoro::Task<void> DeviceNotifications::notice(QString body)
{
    if (!co_await windowAway())
        co_return;
    QVariantMap arguments;
    arguments.insert(QStringLiteral("text"), body);
    const QString operation = QStringLiteral("notifyMessage");
    co_await call(operation, arguments);
}

QCoro::Task<QString> DeviceNotifications::test()
{
    if (!supported())
        co_return QStringLiteral("unavailable");
    try {
        const QString operation = QStringLiteral("testNotification");
        const QVariantMap none;
        co_await windowsCall(operation, none);
        co_return QStringLiteral("sent");
    } catch (...) {
        co_return QStringLiteral("error");
    }
}

void DeviceNotifications::disposeWindows()
{
    state().disposed = true;
    delete state().service.data();
}

QCoro::Task<void> DeviceNotifications::call(QString name, QVariantMap arguments)
{
    if (!supported())
        co_return;
    try {
        co_await windowsCall(name, arguments);
    } catch (const std::exception &error) {
        qCDebug(lcNotifications) << name << "failed:" << error.what();
    }
}

QCoro::Task<void> DeviceNotifications::windowsCall(QString name, QVariantMap arguments)
{
    if (state().disposed || name == QLatin1String("saveTheme"))
        co_return;
    if (name == QLatin1String("notificationSettings")) {
        openDesktopNotificationSettings();
        co_return;
    }
    NotificationService *service = co_await startedService();
    if (state().disposed || !service)
        co_return;
    if (name == QLatin1String("clearNotifications")) {
        const QSet<uint> shown = std::exchange(service->shown, {});
        for (const uint id : shown) {
            QDBusMessage close = serviceCall(QStringLiteral("CloseNotification"), {id});
            co_await send(close);
        }
    } else if (name == QLatin1String("notifyMessage")
               || name == QLatin1String("testNotification")) {
        QString body = arguments.value(QStringLiteral("text"), QStringLiteral("通知已经准备好了"))
                           .toString();
        if (service->markup)
            body = escapedMarkup(body);
        QDBusMessage notify = serviceCall(
            QStringLiteral("Notify"),
            {kAppName, uint(0), kDesktopEntry, kAppName, body,
             QStringList {QStringLiteral("default"), QStringLiteral("打开芷岫")},
             QVariantMap {{QStringLiteral("desktop-entry"), kDesktopEntry}}, int(-1)});
        const QDBusMessage reply = co_await send(notify);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            throw std::runtime_error("the notification service refused the notification");
        if (state().service == service)
            service->shown.insert(reply.arguments().constFirst().toUInt());
    }
}

} // namespace zhixiu::platform

#include "device_notifications.moc"
