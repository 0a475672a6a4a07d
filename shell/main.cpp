#include "app_loader.h"
#include "font_warm_up.h"
#include "shell_window.h"
#include "single_instance.h"
#include "version/version.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Before anything else: a second copy only hands over to the first one and ends.
    SingleInstance instance;
    if (!instance.claim())
        return 0;

    const FontWarmUp fontWarmUp;
    QApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("zhixiu"));
    QApplication::setApplicationName(QStringLiteral("zhixiu"));
    QApplication::setApplicationVersion(QString::fromLatin1(zhixiu::appVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("cn.zhixiu.Zhixiu"));
    // The window hides into the tray and dialogs come and go; only the app's "exit" ends the
    // process, never the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);

    ShellWindow window;
    // exit(), not quit(): the app has decided, so no window is asked again.
    QObject::connect(
        &window, &ShellWindow::exited, &application, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                     [&window](const QString &activationToken) {
                         // Qt's Wayland support activates with the token found here.
                         if (!activationToken.isEmpty()
                             && QGuiApplication::platformName().startsWith(u"wayland"))
                             qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
                         window.bringToFront();
                     });

    ZhixiuHost host;
    host.contentSlot = window.contentSlot();
    host.messenger = window.messenger();
    host.arguments = QApplication::arguments().mid(1);

    AppLoader loader;
    if (!loader.start(AppLoader::libraryPath(QApplication::applicationDirPath()), host)) {
        std::fprintf(stderr, "zhixiu: %s\n", qPrintable(loader.error()));
        return 1;
    }
    window.show();
    // After the window: a second copy that starts meanwhile waits for this one to listen.
    instance.listen();
    return application.exec();
}
