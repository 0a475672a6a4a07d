#include "settings/app_update_dialog.h"

#include "platform/awaiting.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "ui/buttons.h"
#include "ui/labels.h"
#include "ui/log.h"
#include "ui/notice.h"
#include "ui/theme.h"
#include "version/version.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace zhixiu {

namespace {

bool g_checkRunning = false;

using ui::plainLabel;

} // namespace

AppUpdateDialog::AppUpdateDialog(AndroidRelease release, platform::Platform platform,
                                 QWidget *parent, UpdateRules rules)
    : QDialog(parent)
    , m_release(std::move(release))
    , m_platform(std::move(platform))
    , m_rules(std::move(rules))
    , m_bar(new QProgressBar(this))
    , m_progress(plainLabel(QString(), this))
    , m_message(plainLabel(QString(), this))
    , m_later(ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("稍后"), this))
    , m_main(ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("下载更新"), this))
    , m_stop(ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消下载"), this))
    , m_cancel(new DownloadCancel(this))
{
    setObjectName(QStringLiteral("app-update-dialog"));
    setModal(true);
    setMinimumWidth(420);
    const QString title = QStringLiteral("发现新版本 ") + m_release.versionName;
    setWindowTitle(title);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(12);
    auto *heading = plainLabel(title, this);
    heading->setObjectName(QStringLiteral("update-title"));
    heading->setFont(ui::currentTheme().font(ui::TextRole::HeadlineSmall));
    column->addWidget(heading);
    auto *notes = plainLabel(m_release.notes, this);
    notes->setObjectName(QStringLiteral("update-notes"));
    column->addWidget(notes);
    auto *details = plainLabel(QString::number(double(m_release.size) / 1024 / 1024, 'f', 1)
                                   + QStringLiteral(" MB · 安装后保留登录和聊天"),
                               this);
    details->setObjectName(QStringLiteral("update-size"));
    column->addWidget(details);
    m_bar->setObjectName(QStringLiteral("update-progress-bar"));
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setAccessibleName(QStringLiteral("下载进度"));
    column->addWidget(m_bar);
    m_progress->setObjectName(QStringLiteral("update-progress"));
    column->addWidget(m_progress);
    m_message->setObjectName(QStringLiteral("update-message"));
    column->addWidget(m_message);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    m_later->setObjectName(QStringLiteral("update-later"));
    m_main->setObjectName(QStringLiteral("update-install"));
    m_main->setDefault(true);
    m_stop->setObjectName(QStringLiteral("update-cancel"));
    actions->addWidget(m_stop);
    actions->addWidget(m_later);
    actions->addWidget(m_main);
    column->addLayout(actions);
    connect(m_later, &QPushButton::clicked, this, &AppUpdateDialog::reject);
    connect(m_main, &QPushButton::clicked, this, [this] { runDetached(install()); });
    connect(m_stop, &QPushButton::clicked, this, [this] {
        m_cancelled = true;
        m_cancel->cancel();
    });
    setBusy(false);
    setMessage(std::nullopt);
}

void AppUpdateDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_bar->setVisible(busy);
    m_progress->setVisible(busy);
    m_later->setEnabled(!busy);
    m_main->setEnabled(!busy);
    m_stop->setVisible(busy);
    if (m_rules.systemInstaller && m_package)
        m_main->setText(QStringLiteral("安装更新"));
    else
        m_main->setText(m_opened ? QStringLiteral("打开安装包") : QStringLiteral("下载更新"));
    if (busy)
        setProgress(0);
    // The focus stays on a control that works: the disabled ones cannot hold it.
    if (isVisible())
        (busy ? m_stop : m_main)->setFocus();
}

void AppUpdateDialog::setProgress(double progress)
{
    m_bar->setValue(int(progress * 1000));
    m_progress->setText(progress >= 1.0 ? QStringLiteral("正在校验安装包…")
                                        : QStringLiteral("下载中 %1%").arg(qRound(progress * 100)));
}

void AppUpdateDialog::setMessage(const std::optional<QString> &message)
{
    m_message->setText(message.value_or(QString()));
    m_message->setVisible(message.has_value());
}

void AppUpdateDialog::reject()
{
    if (!m_busy)
        QDialog::reject();
}

void AppUpdateDialog::closeEvent(QCloseEvent *event)
{
    if (m_busy)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

QCoro::Task<void> AppUpdateDialog::install()
{
    if (m_busy)
        co_return;
    QPointer<AppUpdateDialog> self(this);
    m_cancelled = false;
    setBusy(true);
    setMessage(std::nullopt);
    try {
        // A kept package may have been removed or replaced since it was verified.
        if (m_package) {
            const bool intact
                = co_await packageIntact(*m_package, m_release.size, m_release.sha256);
            if (!self)
                co_return;
            if (!intact)
                m_package.reset();
        }
        if (m_cancelled)
            throw UpdateError(QStringLiteral("已取消下载"));
        if (!m_package) {
            // Named: g++ 12 destroys temporaries of a co_await's arguments twice.
            const std::function<void(double)> progress = [self](double share) {
                if (self)
                    self->setProgress(share);
            };
            const QString package = co_await downloadWindowsUpdate(
                m_release.url, m_release.size, m_release.sha256, progress, m_limits, m_cancel);
            if (!self)
                co_return;
            m_package = package;
            // Installing asks for the administrator: the user starts it, knowing what it is.
            if (m_rules.systemInstaller) {
                setMessage(
                    QStringLiteral("安装包已通过校验，按“安装更新”交给系统的软件安装程序。"));
                setBusy(false);
                co_return;
            }
        }
        if (m_rules.systemInstaller) {
            co_await handOver();
            co_return;
        }
        if (!m_platform.urlOpener || !m_platform.urlOpener->open(QUrl::fromLocalFile(*m_package)))
            throw UpdateError(QStringLiteral("无法打开安装包，请重试"));
        m_opened = true;
        setMessage(m_rules.afterOpening);
    } catch (...) {
        qCInfo(lcUi) << "update install failed:" << currentErrorKind();
        if (!self)
            co_return;
        setMessage(m_cancelled ? QStringLiteral("已取消下载") : QStringLiteral("更新失败，请重试"));
    }
    setBusy(false);
}

QCoro::Task<void> AppUpdateDialog::handOver()
{
    using Outcome = platform::PackageInstaller::Outcome;
    QPointer<AppUpdateDialog> self(this);
    // Nothing to show a share of, and nothing to cancel: the installer has it now.
    m_bar->hide();
    m_stop->hide();
    m_progress->setText(QStringLiteral("正在交给系统的软件安装程序…"));
    // Held here: a sign-out may take the dialog, and its platform, while the installer runs.
    const std::shared_ptr<platform::PackageInstaller> installer = m_platform.packageInstaller;
    const Outcome outcome
        = installer ? co_await installer->install(*m_package) : Outcome::Unavailable;
    if (!self)
        co_return;
    switch (outcome) {
    case Outcome::Installed:
        m_opened = true;
        setMessage(QStringLiteral("更新已安装，重新打开芷岫即可使用新版本。登录与聊天会保留。"));
        break;
    case Outcome::HandedOver:
        m_opened = true;
        setMessage(m_rules.afterOpening);
        break;
    case Outcome::Refused:
        setMessage(QStringLiteral("没有获得授权，更新未安装"));
        break;
    case Outcome::Failed:
        setMessage(QStringLiteral("系统的软件安装程序未能安装更新，请重试"));
        break;
    case Outcome::Unavailable:
        setMessage(QStringLiteral("找不到系统的软件安装程序，请手动安装 ") + *m_package);
        break;
    }
    setBusy(false);
}

QCoro::Task<void> checkAppUpdate(QWidget *screen, ChatClient &client, platform::Platform device,
                                 bool automatic)
{
    if (g_checkRunning)
        co_return;
    g_checkRunning = true;
    // The client may go with a sign-out while the check waits.
    const QUrl origin = client.base;
    QPointer<QWidget> context(screen);
    try {
        const UpdateRules rules = UpdateRules::current();
        const DownloadLimits limits;
        const AndroidRelease release = co_await fetchRelease(origin, rules, limits);
        if (context) {
            if (appVersionCode >= release.versionCode) {
                if (!automatic)
                    ui::showNotice(context, QStringLiteral("已是最新版本"));
            } else {
                // It goes with the screen (a sign-out), which ends the check.
                auto *dialog = new AppUpdateDialog(release, device, context, rules);
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                dialog->open();
                co_await platform::emittedOrGone(dialog, &QDialog::finished);
            }
        }
    } catch (...) {
        qCInfo(lcUi) << "update check failed:" << currentErrorKind();
        if (!automatic && context)
            ui::showNotice(context, QStringLiteral("检查更新失败，请稍后重试"));
    }
    g_checkRunning = false;
}

} // namespace zhixiu
