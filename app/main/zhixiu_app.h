#pragma once

#include "channel/device_channel.h"
#include "platform/platform.h"

#include <QWidget>

namespace zhixiu {

// The app root: owns the platform facilities and the screens.
class ZhixiuApp : public QWidget
{
    Q_OBJECT
public:
    ZhixiuApp(platform::Platform platform, channel::Messenger *messenger,
              QWidget *parent = nullptr);

    const platform::Platform &platform() const { return m_platform; }
    channel::MethodChannel *deviceChannel() const { return m_deviceChannel; }

private:
    platform::Platform m_platform;
    channel::MethodChannel *m_deviceChannel;
};

} // namespace zhixiu
