#include "shell_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QVBoxLayout>

using zhixiu::channel::Messenger;
using zhixiu::channel::MethodResult;

ShellWindow::ShellWindow(QWidget *parent)
    : QWidget(parent)
    , m_contentSlot(new QWidget(this))
    , m_messenger(new Messenger(this))
{
    setWindowTitle(QStringLiteral("芷岫"));
    // Logical pixels: Qt scales by the monitor's DPI.
    setGeometry(10, 10, 1280, 720);
    m_contentSlot->setObjectName(QStringLiteral("content-slot"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_contentSlot);
    new QVBoxLayout(m_contentSlot);
    m_contentSlot->layout()->setContentsMargins(0, 0, 0, 0);

    m_deviceChannel = m_messenger->channel(Messenger::Side::Shell,
                                           QString::fromLatin1(zhixiu::channel::deviceChannelName));
    m_deviceChannel->setMethodCallHandler([this](const QString &method, const QVariant &argument,
                                                 zhixiu::channel::ReplyCallback reply) {
        handleDeviceCall(method, argument, std::move(reply));
    });
}

ShellWindow::CloseDecision ShellWindow::decisionFor(const MethodResult &reply)
{
    if (reply.isError())
        return CloseDecision::Cancel;
    // Without an answer from the app (no handler yet) the window simply closes.
    if (reply.isNotImplemented())
        return CloseDecision::Exit;
    const QString answer = reply.value.toString();
    if (answer == QLatin1String("background"))
        return CloseDecision::Background;
    if (answer == QLatin1String("cancel"))
        return CloseDecision::Cancel;
    return CloseDecision::Exit;
}

void ShellWindow::closeEvent(QCloseEvent *event)
{
    if (m_exitDecided) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_closePending)
        return;
    m_closePending = true;
    const bool fromTray = std::exchange(m_exitRequested, false);
    m_deviceChannel->invokeMethod(
        QStringLiteral("prepareClose"), fromTray,
        [this](const MethodResult &reply) { applyCloseDecision(decisionFor(reply)); });
}

void ShellWindow::applyCloseDecision(CloseDecision decision)
{
    if (!m_closePending)
        return;
    m_closePending = false;
    switch (decision) {
    case CloseDecision::Exit:
        m_exitDecided = true;
        close();
        break;
    case CloseDecision::Background:
        // Staying in the background needs the tray icon; without one the window stays.
        break;
    case CloseDecision::Cancel:
        break;
    }
}

void ShellWindow::handleDeviceCall(const QString &method, const QVariant &,
                                   zhixiu::channel::ReplyCallback reply)
{
    if (method == QLatin1String("activateWindow")) {
        bringToFront();
        reply(MethodResult::success());
    } else if (method == QLatin1String("isWindowActive")) {
        reply(MethodResult::success(isWindowActiveNow()));
    } else {
        reply(MethodResult::notImplemented());
    }
}

void ShellWindow::bringToFront()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

bool ShellWindow::isWindowActiveNow() const
{
    return isVisible() && !isMinimized() && isActiveWindow();
}
