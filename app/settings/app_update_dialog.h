#pragma once

#include "platform/platform.h"
#include "service/app_update.h"

#include <QCoroTask>
#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace zhixiu {

class ChatClient;

// Offers a newer build: downloads the package, verifies it and opens it with the system's
// handler, or, under rules with a system installer, offers "安装更新" and hands it to that
// installer. Cannot be closed while it works; "取消下载" ends the download.
class AppUpdateDialog : public QDialog
{
    Q_OBJECT

public:
    AppUpdateDialog(AndroidRelease release, platform::Platform platform, QWidget *parent = nullptr,
                    UpdateRules rules = UpdateRules::current());

    bool busy() const { return m_busy; }
    bool opened() const { return m_opened; }
    const std::optional<QString> &package() const { return m_package; }
    // Shortened for tests.
    void setLimits(DownloadLimits limits) { m_limits = limits; }

    QCoro::Task<void> install();

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setBusy(bool busy);
    void setProgress(double progress);
    void setMessage(const std::optional<QString> &message);
    QCoro::Task<void> handOver();

    AndroidRelease m_release;
    platform::Platform m_platform;
    UpdateRules m_rules;
    DownloadLimits m_limits;
    bool m_busy = false;
    bool m_opened = false;
    std::optional<QString> m_package;
    QProgressBar *m_bar;
    QLabel *m_progress;
    QLabel *m_message;
    QPushButton *m_later;
    QPushButton *m_main;
    QPushButton *m_stop;
    DownloadCancel *m_cancel;
    bool m_cancelled = false;
};

// Looks for a newer build and offers it; at most one check at a time. A manual check tells the
// user when there is none or the check failed; an automatic one stays silent.
QCoro::Task<void> checkAppUpdate(QWidget *screen, ChatClient &client, platform::Platform device,
                                 bool automatic = false);

} // namespace zhixiu
