#include "channel/device_channel.h"

#include <QMetaObject>
#include <QPointer>

namespace zhixiu::channel {

MethodResult MethodResult::success(const QVariant &value)
{
    return {Kind::Success, value, {}, {}};
}

MethodResult MethodResult::error(const QString &code, const QString &message)
{
    return {Kind::Error, {}, code, message};
}

MethodResult MethodResult::notImplemented()
{
    return {Kind::NotImplemented, {}, {}, {}};
}

namespace {

QString channelKey(Messenger::Side side, const QString &name)
{
    return (side == Messenger::Side::Shell ? QStringLiteral("shell:") : QStringLiteral("app:"))
        + name;
}

Messenger::Side otherSide(Messenger::Side side)
{
    return side == Messenger::Side::Shell ? Messenger::Side::App : Messenger::Side::Shell;
}

// Replies must never run inside the call that asked, and at most once.
ReplyCallback deferredOnce(QObject *context, ReplyCallback reply)
{
    auto answered = std::make_shared<bool>(false);
    QPointer<QObject> guard(context);
    return [guard, answered, reply = std::move(reply)](const MethodResult &result) {
        if (*answered || !guard)
            return;
        *answered = true;
        QMetaObject::invokeMethod(
            guard.data(),
            [reply, result] {
                if (reply)
                    reply(result);
            },
            Qt::QueuedConnection);
    };
}

} // namespace

Messenger::Messenger(QObject *parent)
    : QObject(parent)
{ }

Messenger::~Messenger() = default;

MethodChannel *Messenger::channel(Side side, const QString &name)
{
    const QString key = channelKey(side, name);
    if (auto *existing = m_channels.value(key))
        return existing;
    auto *created = new MethodChannel(this, side, name);
    m_channels.insert(key, created);
    return created;
}

void Messenger::dispatch(Side from, const QString &name, const QString &method,
                         const QVariant &argument, ReplyCallback reply)
{
    ReplyCallback once = deferredOnce(this, std::move(reply));
    MethodChannel *target = m_channels.value(channelKey(otherSide(from), name));
    if (!target || !target->m_handler) {
        once(MethodResult::notImplemented());
        return;
    }
    // The handler itself also runs from the event loop, so a caller never re-enters itself.
    QPointer<MethodChannel> guard(target);
    QMetaObject::invokeMethod(
        this,
        [guard, method, argument, once] {
            if (!guard || !guard->m_handler) {
                once(MethodResult::notImplemented());
                return;
            }
            guard->m_handler(method, argument, once);
        },
        Qt::QueuedConnection);
}

MethodChannel::MethodChannel(Messenger *messenger, Messenger::Side side, const QString &name)
    : QObject(messenger)
    , m_messenger(messenger)
    , m_side(side)
    , m_name(name)
{ }

void MethodChannel::invokeMethod(const QString &method, const QVariant &argument,
                                 ReplyCallback reply)
{
    m_messenger->dispatch(m_side, m_name, method, argument, std::move(reply));
}

void MethodChannel::setMethodCallHandler(MethodHandler handler)
{
    m_handler = std::move(handler);
}

} // namespace zhixiu::channel
