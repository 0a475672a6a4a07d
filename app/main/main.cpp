#include "main/main.h"

#include "main/zhixiu_app.h"
#include "ui/app_theme.h"
#include "ui/licenses.h"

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

} // namespace

QCoro::Task<ZhixiuApp *> main(ZhixiuHost host, platform::Platform platform)
{
    QPointer<QWidget> slot = host.contentSlot;
    registerFontLicense();
    AppThemeStore::instance().setPreferences(platform.preferences);
    co_await restoreAppTheme();
    if (!slot)
        co_return nullptr;
    auto *root = new ZhixiuApp(std::move(platform), host.messenger, slot);
    slot->layout()->addWidget(root);
    co_return root;
}

} // namespace zhixiu
