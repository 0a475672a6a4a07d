// Start-up cost of the real shell and app next to a minimal Qt Widgets window: milliseconds
// from launch (ZHIXIU_BENCH_T0, nanoseconds since the epoch, set by the caller just before
// exec) to the first paint of the measured widget, and the resident set after 5 s idle.
//   startup_probe minimal|app
#include "app_loader.h"
#include "shell_window.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QTimer>

#include <cstdio>

namespace {

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Notes the first paint of the widget with the given name.
class FirstPaint : public QObject
{
public:
    FirstPaint(QString target, qint64 startNs)
        : m_target(std::move(target))
        , m_startNs(startNs)
    { }
    double elapsedMs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (elapsedMs < 0 && event->type() == QEvent::Paint && watched->objectName() == m_target) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000000;
            elapsedMs = double(now - m_startNs) / 1e6;
        }
        return false;
    }

private:
    QString m_target;
    qint64 m_startNs;
};

} // namespace

int main(int argc, char *argv[])
{
    const qint64 startNs = qEnvironmentVariable("ZHIXIU_BENCH_T0").toLongLong();
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (startNs <= 0 || (mode != QLatin1String("minimal") && mode != QLatin1String("app"))) {
        std::fprintf(stderr, "usage: ZHIXIU_BENCH_T0=<ns> startup_probe minimal|app\n");
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("zhixiu"));
    QApplication::setApplicationName(QStringLiteral("zhixiu"));

    FirstPaint watcher(mode == QLatin1String("app") ? QStringLiteral("login-username")
                                                    : QStringLiteral("minimal-label"),
                       startNs);
    application.installEventFilter(&watcher);

    std::unique_ptr<QWidget> window;
    AppLoader loader;
    if (mode == QLatin1String("app")) {
        auto shell = std::make_unique<ShellWindow>();
        ZhixiuHost host;
        host.contentSlot = shell->contentSlot();
        host.messenger = shell->messenger();
        const QString library = QApplication::applicationDirPath() + QStringLiteral("/data/app.so");
        if (!loader.start(library, host)) {
            std::fprintf(stderr, "startup_probe: %s\n", qPrintable(loader.error()));
            return 1;
        }
        window = std::move(shell);
    } else {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("芷岫"));
        window->setGeometry(10, 10, 1280, 720);
        auto *label = new QLabel(QStringLiteral("登录"), window.get());
        label->setObjectName(QStringLiteral("minimal-label"));
    }
    window->show();

    QTimer::singleShot(5000, &application, [&] {
        std::printf("{\"mode\": \"%s\", \"first_paint_ms\": %.1f, \"rss_kib\": %lld}\n",
                    qPrintable(mode), watcher.elapsedMs, residentKiB());
        std::fflush(stdout);
        application.quit();
    });
    return application.exec();
}
