#pragma once

#include "channel/device_channel.h"
#include "platform/platform.h"

#include <QPointer>
#include <QWidget>

#include <chrono>

class QTranslator;

namespace zhixiu {

class LoginGate;

namespace ui {
class Navigator;
} // namespace ui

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
    ui::Navigator *navigator() const { return m_navigator; }
    // Null until the first screen has been inserted (see insertFirstScreen).
    LoginGate *loginGate() const { return m_loginGate; }

    // How long an unpainted window (started hidden or minimised) waits for its first screen.
    static constexpr std::chrono::milliseconds kUnpaintedFirstScreenDelay {500};

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Re-applies the theme of the current mode and seed; animated when the window shows.
    void rebuild();
    // Puts the sign-in gate into the navigator, once. The launch overlay covers it, so the
    // overlay's first frame does not wait for it: it comes right after that frame, when the
    // overlay leaves, or after kUnpaintedFirstScreenDelay, whichever is first.
    void insertFirstScreen();

    platform::Platform m_platform;
    channel::MethodChannel *m_deviceChannel;
    QTranslator *m_translator;
    ui::Navigator *m_navigator;
    LoginGate *m_loginGate = nullptr;
};

} // namespace zhixiu
