#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

#if defined(ZHIXIU_CHANNEL_BUILD)
#define ZHIXIU_CHANNEL_EXPORT Q_DECL_EXPORT
#else
#define ZHIXIU_CHANNEL_EXPORT Q_DECL_IMPORT
#endif

namespace zhixiu::channel {

inline constexpr auto deviceChannelName = "cn.zhixiu/device";

// Exactly one of: success with a value, error (code, message), not implemented.
struct ZHIXIU_CHANNEL_EXPORT MethodResult
{
    enum class Kind { Success, Error, NotImplemented };

    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString errorCode;
    QString errorMessage;

    static MethodResult success(const QVariant &value = {});
    static MethodResult error(const QString &code, const QString &message);
    static MethodResult notImplemented();

    bool isSuccess() const { return kind == Kind::Success; }
    bool isError() const { return kind == Kind::Error; }
    bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};

using ReplyCallback = std::function<void(const MethodResult &)>;
// A handler answers through `reply` exactly once, now or later.
using MethodHandler
    = std::function<void(const QString &method, const QVariant &argument, ReplyCallback reply)>;

class MethodChannel;

// Connects the two sides (shell and app). Each side gets one endpoint; a call made on one
// side's channel reaches the handler installed by the other side under the same name.
class ZHIXIU_CHANNEL_EXPORT Messenger : public QObject
{
    Q_OBJECT
public:
    enum class Side { Shell, App };

    explicit Messenger(QObject *parent = nullptr);
    ~Messenger() override;

    // A channel object for one side; the messenger keeps ownership.
    MethodChannel *channel(Side side, const QString &name);

private:
    friend class MethodChannel;
    void dispatch(Side from, const QString &name, const QString &method, const QVariant &argument,
                  ReplyCallback reply);

    QHash<QString, MethodChannel *> m_channels;
};

class ZHIXIU_CHANNEL_EXPORT MethodChannel : public QObject
{
    Q_OBJECT
public:
    QString name() const { return m_name; }
    Messenger::Side side() const { return m_side; }

    // Calls the other side. The reply is always delivered later through the event loop,
    // never inside this call.
    void invokeMethod(const QString &method, const QVariant &argument, ReplyCallback reply);

    // An empty handler removes it; calls then answer "not implemented".
    void setMethodCallHandler(MethodHandler handler);

private:
    friend class Messenger;
    MethodChannel(Messenger *messenger, Messenger::Side side, const QString &name);

    Messenger *m_messenger;
    Messenger::Side m_side;
    QString m_name;
    MethodHandler m_handler;
};

} // namespace zhixiu::channel
