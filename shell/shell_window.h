#pragma once

#include "channel/device_channel.h"

#include <QWidget>

// The main window: hosts the app's root in its content slot and answers the app's device
// calls. Closing asks the app what to do ("prepareClose") before anything happens.
class ShellWindow : public QWidget
{
    Q_OBJECT
public:
    enum class CloseDecision { Exit, Background, Cancel };

    explicit ShellWindow(QWidget *parent = nullptr);

    QWidget *contentSlot() const { return m_contentSlot; }
    zhixiu::channel::Messenger *messenger() const { return m_messenger; }

    static CloseDecision decisionFor(const zhixiu::channel::MethodResult &reply);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void handleDeviceCall(const QString &method, const QVariant &argument,
                          zhixiu::channel::ReplyCallback reply);
    void applyCloseDecision(CloseDecision decision);
    void bringToFront();
    bool isWindowActiveNow() const;

    QWidget *m_contentSlot;
    zhixiu::channel::Messenger *m_messenger;
    zhixiu::channel::MethodChannel *m_deviceChannel;
    bool m_closePending = false;
    bool m_exitRequested = false;
    bool m_exitDecided = false;
};
