#include "main/shell_calls.h"

#include "platform/awaiting.h"

#include <QPointer>

namespace zhixiu {

namespace {

// Carries one answer from the channel's callback to the waiting coroutine.
class ShellReply : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    channel::MethodResult result = channel::MethodResult::notImplemented();

Q_SIGNALS:
    void answered();
};

} // namespace

QCoro::Task<channel::MethodResult> callShell(channel::MethodChannel *channel, QString method,
                                             QVariant argument)
{
    if (!channel)
        co_return channel::MethodResult::notImplemented();
    QPointer<ShellReply> reply = new ShellReply(channel);
    channel->invokeMethod(method, argument, [reply](const channel::MethodResult &result) {
        if (reply) {
            reply->result = result;
            Q_EMIT reply->answered();
        }
    });
    co_await platform::emittedOrGone(reply.data(), &ShellReply::answered);
    channel::MethodResult result = reply ? reply->result : channel::MethodResult::notImplemented();
    delete reply.data();
    co_return result;
}

} // namespace zhixiu

#include "shell_calls.moc"
