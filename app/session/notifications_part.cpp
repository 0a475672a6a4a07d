#include "session/notifications_part.h"

#include "platform/device_notifications.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"

namespace zhixiu {

using platform::DeviceNotifications;

NotificationsPart::NotificationsPart(ChatStore &store)
{
    connect(&store, &ChatStore::companionMessage, this, [](const nlohmann::ordered_json &record) {
        runDetached(DeviceNotifications::message(record));
    });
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
    runDetached(DeviceNotifications::clear());
}

QCoro::Task<void> NotificationsPart::signOut(bool)
{
    co_await DeviceNotifications::clear();
}

} // namespace zhixiu
