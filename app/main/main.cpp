#include "main/main.h"

#include "campus/tqu_browser_controller.h"
#include "campus/tqu_browser_folder.h"
#include "campus/tqu_session.h"
#include "desktop/windows_exit.h"
#include "main/zhixiu_app.h"
#include "platform/device_notifications.h"
#include "service/detached_task.h"
#include "service/network_proxy.h"
#include "ui/app_theme.h"
#include "ui/licenses.h"

#include <QDialog>
#include <QFile>
#include <QLayout>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

namespace zhixiu {

namespace {

QString readAsset(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The font's licence, read only when the licence page asks for it.
void registerFontLicense()
{
    ui::addLicenses([] {
        const QString text = readAsset(QStringLiteral(":/assets/fonts/README.txt"))
            + QStringLiteral("\n\n")
            + readAsset(QStringLiteral(":/assets/fonts/IPA-Font-License.md"));
        return QList<ui::LicenseEntry> {
            {{QStringLiteral("霞鹜致宋 CL")}, text.split(QLatin1Char('\n'))}};
    });
}

// The libraries the program carries, with the licence each is used under.
void registerLibraryLicenses()
{
    ui::addLicenses([] {
        const std::pair<const char *, const char *> libraries[] = {
            {"Qt", "qt"},
            {"QCoro", "qcoro"},
            {"QtKeychain", "qtkeychain"},
            {"libsodium", "libsodium"},
            {"JSON for Modern C++", "nlohmann-json"},
            {"cmark-gfm", "cmark-gfm"},
        };
        QList<ui::LicenseEntry> entries;
        for (const auto &[name, file] : libraries) {
            const QString text
                = readAsset(QStringLiteral(":/assets/licenses/%1.txt").arg(QLatin1String(file)));
            entries.append({{QString::fromUtf8(name)}, text.split(QLatin1Char('\n'))});
        }
        return entries;
    });
}

// Folders that campus browsers of killed copies left behind, swept off the UI thread once the
// start is over.
void sweepBrowserFoldersLater(const QString &tempDirectory)
{
    QTimer::singleShot(std::chrono::seconds(5), QCoreApplication::instance(), [tempDirectory] {
        QThreadPool::globalInstance()->start(
            [tempDirectory] { campus::sweepStaleBrowserFolders(tempDirectory); });
    });
}

} // namespace

void replaceUi(QWidget *slot)
{
    if (!slot)
        return;
    // Every screen goes, and with it the session and its store; so do the dialogs open over
    // the window (a file picker's parent is the window, not a screen).
    for (auto *dialog : slot->window()->findChildren<QDialog *>(Qt::FindDirectChildrenOnly))
        delete dialog;
    for (auto *child : slot->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        delete child;
    slot->layout()->addWidget(new QWidget(slot));
}

QCoro::Task<ZhixiuApp *> main(ZhixiuHost host, platform::Platform platform)
{
    QPointer<QWidget> slot = host.contentSlot;
    WindowsExitHandler *exit
        = installWindowsExitHandler(*host.messenger, [slot] { replaceUi(slot); });
    // The campus records' last changes and the last cookie save, then the browser still live.
    exit->addExitStep([]() -> QCoro::Task<void> {
        QCoro::Task<void> finishing = campus::TquSession::finishPendingOperations();
        co_await finishing;
        if (campus::TquBrowserController *browser = campus::TquBrowserController::active()) {
            QCoro::Task<void> disposing = browser->dispose();
            co_await disposing;
        }
    });
    exit->addExitStep([]() -> QCoro::Task<void> {
        platform::DeviceNotifications::disposeWindows();
        co_return;
    });
    registerFontLicense();
    registerLibraryLicenses();
    if (platform.tempDirectory)
        sweepBrowserFoldersLater(platform.tempDirectory->path());
    AppThemeStore::instance().setPreferences(platform.preferences);
    WindowsCloseBehaviorStore::instance().setPreferences(platform.preferences);
    if (platform.preferences && platform.secureStore)
        runDetached(restoreProxySettings(platform.preferences, platform.secureStore));
    co_await restoreAppTheme();
    co_await restoreWindowsCloseBehavior();
    if (!slot)
        co_return nullptr;
    auto *root = new ZhixiuApp(std::move(platform), host.messenger, slot);
    slot->layout()->addWidget(root);
    co_return root;
}

} // namespace zhixiu
