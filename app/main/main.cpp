#include "main/main.h"

#include "desktop/windows_exit.h"
#include "main/zhixiu_app.h"
#include "platform/device_notifications.h"
#include "ui/app_theme.h"
#include "ui/licenses.h"

#include <QDialog>
#include <QFile>
#include <QLayout>
#include <QPointer>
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
    exit->addExitStep([]() -> QCoro::Task<void> {
        platform::DeviceNotifications::disposeWindows();
        co_return;
    });
    registerFontLicense();
    registerLibraryLicenses();
    AppThemeStore::instance().setPreferences(platform.preferences);
    WindowsCloseBehaviorStore::instance().setPreferences(platform.preferences);
    co_await restoreAppTheme();
    co_await restoreWindowsCloseBehavior();
    if (!slot)
        co_return nullptr;
    auto *root = new ZhixiuApp(std::move(platform), host.messenger, slot);
    slot->layout()->addWidget(root);
    co_return root;
}

} // namespace zhixiu
