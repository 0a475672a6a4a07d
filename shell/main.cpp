#include "app_loader.h"
#include "font_warm_up.h"
#include "shell_window.h"
#include "version/version.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    const FontWarmUp fontWarmUp;
    QApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("zhixiu"));
    QApplication::setApplicationName(QStringLiteral("zhixiu"));
    QApplication::setApplicationVersion(QString::fromLatin1(zhixiu::appVersion));

    ShellWindow window;
    ZhixiuHost host;
    host.contentSlot = window.contentSlot();
    host.messenger = window.messenger();
    host.arguments = QApplication::arguments().mid(1);

    const QString library
        = QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
    AppLoader loader;
    if (!loader.start(library, host)) {
        std::fprintf(stderr, "zhixiu: %s\n", qPrintable(loader.error()));
        return 1;
    }
    window.show();
    return application.exec();
}
