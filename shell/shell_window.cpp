#include "shell_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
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

ShellWindow::~ShellWindow()
{
    removeTrayIcon();
}

ShellWindow::State ShellWindow::state() const
{
    if (m_exitDecided)
        return State::Destroyed;
    if (m_closePending)
        return State::Deciding;
    if (m_tray)
        return State::Background;
    return State::Shown;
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
    requestClose();
}

void ShellWindow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!std::exchange(m_iconScheduled, true))
        QTimer::singleShot(kIconDelay, this, &ShellWindow::setProgramIcon);
}

void ShellWindow::setProgramIcon()
{
    if (!testAttribute(Qt::WA_SetWindowIcon))
        setWindowIcon(QIcon(QStringLiteral(":/zhixiu.svg")));
}

void ShellWindow::exitFromTray()
{
    m_exitRequested = true;
    requestClose();
}

void ShellWindow::requestClose()
{
    // One question at a time; a close while it is out changes nothing.
    if (m_closePending || m_exitDecided)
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
        removeTrayIcon();
        hide();
        Q_EMIT exited();
        break;
    case CloseDecision::Background:
        goToBackground();
        break;
    case CloseDecision::Cancel:
        break;
    }
}

void ShellWindow::goToBackground()
{
    if (showTrayIcon()) {
        hide();
        return;
    }
    // Without a tray a hidden window could never be reached again.
    showMinimized();
}

bool ShellWindow::showTrayIcon()
{
    if (m_tray)
        return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    setProgramIcon();
    m_tray = new QSystemTrayIcon(windowIcon(), this);
    m_tray->setToolTip(QStringLiteral("芷岫"));
    auto *menu = new QMenu(this);
    menu->addAction(QStringLiteral("打开芷岫"), this, &ShellWindow::bringToFront);
    menu->addAction(QStringLiteral("退出芷岫"), this, &ShellWindow::exitFromTray);
    m_tray->setContextMenu(menu);
    connect(m_tray, &QObject::destroyed, menu, &QObject::deleteLater);
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    bringToFront();
            });
    m_tray->show();
    return true;
}

void ShellWindow::removeTrayIcon()
{
    if (!m_tray)
        return;
    m_tray->hide();
    // Later: this may run from the icon's own signal.
    std::exchange(m_tray, nullptr)->deleteLater();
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
    if (m_exitDecided)
        return;
    removeTrayIcon();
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
