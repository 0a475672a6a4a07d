#pragma once

#include "channel/device_channel.h"
#include "platform/platform.h"

#include <QPointer>
#include <QWidget>

class QStackedWidget;
class QTranslator;

namespace zhixiu {

class LoginGate;

// The app root: applies theme and locale to the whole application, and holds the navigator
// whose first screen is the sign-in gate.
class ZhixiuApp : public QWidget
{
    Q_OBJECT
public:
    ZhixiuApp(platform::Platform platform, channel::Messenger *messenger,
              QWidget *parent = nullptr);
    ~ZhixiuApp() override;

    const platform::Platform &platform() const { return m_platform; }
    channel::MethodChannel *deviceChannel() const { return m_deviceChannel; }
    QStackedWidget *navigator() const { return m_navigator; }
    LoginGate *loginGate() const { return m_loginGate; }

private:
    // Re-applies the theme of the current mode and seed; animated when the window shows.
    void rebuild();

    platform::Platform m_platform;
    channel::MethodChannel *m_deviceChannel;
    QTranslator *m_translator;
    QStackedWidget *m_navigator;
    LoginGate *m_loginGate;
};

} // namespace zhixiu
