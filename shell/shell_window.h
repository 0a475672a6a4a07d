#pragma once

#include "channel/device_channel.h"

#include <QPointer>
#include <QWidget>

#include <chrono>

class QSystemTrayIcon;

// The main window: hosts the app's root in its content slot, answers the app's device calls,
// and keeps the tray icon while it waits in the background. Closing asks the app what to do
// ("prepareClose") before anything happens.
class ShellWindow : public QWidget
{
    Q_OBJECT
public:
    enum class CloseDecision { Exit, Background, Cancel };
    // Shown (also minimised); Deciding: a "prepareClose" is out; Background: hidden, with the
    // tray icon; Destroyed: the app answered "exit" and the window is gone for good.
    enum class State { Shown, Deciding, Background, Destroyed };
    Q_ENUM(State)

    explicit ShellWindow(QWidget *parent = nullptr);
    ~ShellWindow() override;

    QWidget *contentSlot() const { return m_contentSlot; }
    zhixiu::channel::Messenger *messenger() const { return m_messenger; }
    State state() const;
    // Present only in the background.
    QSystemTrayIcon *trayIcon() const { return m_tray; }

    static CloseDecision decisionFor(const zhixiu::channel::MethodResult &reply);

    // Back from the background or from minimised, in front and active; the tray icon goes.
    void bringToFront();
    // What the tray menu's "退出芷岫" does: a close that the app answers without asking.
    void exitFromTray();

Q_SIGNALS:
    // The app answered "exit"; the process should end now.
    void exited();

protected:
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void handleDeviceCall(const QString &method, const QVariant &argument,
                          zhixiu::channel::ReplyCallback reply);
    void requestClose();
    void applyCloseDecision(CloseDecision decision);
    void goToBackground();
    bool showTrayIcon();
    void removeTrayIcon();
    bool isWindowActiveNow() const;
    // The icon is drawn from its vector image, which takes milliseconds: neither the window's
    // first frame nor the app's first screen, which follows right after it, waits for it.
    void setProgramIcon();
    static constexpr std::chrono::milliseconds kIconDelay {250};

    QWidget *m_contentSlot;
    zhixiu::channel::Messenger *m_messenger;
    zhixiu::channel::MethodChannel *m_deviceChannel;
    QSystemTrayIcon *m_tray = nullptr;
    bool m_closePending = false;
    bool m_exitRequested = false;
    bool m_exitDecided = false;
    bool m_iconScheduled = false;
};
