// Start-up cost of the real shell and app next to a minimal Qt Widgets window. Prints one JSON
// line 5 s after launch:
//   first_frame_ms      launch to the end of the window's first paint pass (for the app: the
//                       launch overlay, which is what the user sees first; the sign-in gate
//                       goes in beneath it right after);
//   first_frame_cpu_ms  CPU time of the process (all threads) up to then;
//   form_ms             launch to the first paint of the measured widget: the sign-in form's
//                       user-name field, which waits for the stored sign-in to be looked up,
//                       resp. the minimal window's label;
//   rss_kib             the resident set after 5 s idle.
// Launch is ZHIXIU_BENCH_T0 (nanoseconds since the epoch, set by the caller just before it starts
// the probe as a process of its own, so that the CPU time is the probe's alone).
//   startup_probe minimal|app
#include "app_loader.h"
#include "bench_support.h"
#include "font_warm_up.h"
#include "shell_window.h"
#include "single_instance.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <optional>

namespace {

double cpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) {
        return t.tv_sec * 1e3 + t.tv_usec / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Notes the end of the first paint pass and the first paint of the widget with the given name.
class PaintWatch : public QObject
{
public:
    PaintWatch(QString target, qint64 startNs)
        : m_target(std::move(target))
        , m_startNs(startNs)
    { }
    double firstFrameMs = -1;
    double firstFrameCpuMs = -1;
    double formMs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        if (!m_framePending && firstFrameMs < 0) {
            // A pass paints every dirty widget and flushes in one go; the queued call runs
            // once it is done.
            m_framePending = true;
            QTimer::singleShot(0, this, [this] {
                firstFrameMs = sinceStartMs();
                firstFrameCpuMs = cpuMs();
            });
        }
        if (formMs < 0 && watched->objectName() == m_target)
            formMs = sinceStartMs();
        return false;
    }

private:
    double sinceStartMs() const
    {
        return double(QDateTime::currentMSecsSinceEpoch() * 1000000 - m_startNs) / 1e6;
    }

    QString m_target;
    qint64 m_startNs;
    bool m_framePending = false;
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
    // As the shell's main() does; the minimal window stays plain Qt.
    SingleInstance instance;
    std::optional<FontWarmUp> fontWarmUp;
    if (mode == QLatin1String("app")) {
        if (!instance.claim()) {
            std::fprintf(stderr, "startup_probe: another copy is running\n");
            return 1;
        }
        fontWarmUp.emplace();
    }
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("zhixiu"));
    QApplication::setApplicationName(QStringLiteral("zhixiu"));

    std::unique_ptr<QWidget> window;
    AppLoader loader;
    if (mode == QLatin1String("app")) {
        QApplication::setQuitOnLastWindowClosed(false);
        auto shell = std::make_unique<ShellWindow>();
        ZhixiuHost host;
        host.contentSlot = shell->contentSlot();
        host.messenger = shell->messenger();
        if (!loader.start(AppLoader::libraryPath(QApplication::applicationDirPath()), host)) {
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
    PaintWatch watch(mode == QLatin1String("app") ? QStringLiteral("login-username")
                                                  : QStringLiteral("minimal-label"),
                     startNs);
    // Installed last, so it sees each event before the app's own filters do and its call at
    // the end of the first paint pass is queued ahead of theirs.
    application.installEventFilter(&watch);
    window->show();
    if (mode == QLatin1String("app"))
        instance.listen();

    QTimer::singleShot(5000, &application, [&] {
        std::printf("{\"mode\": \"%s\", \"first_frame_ms\": %.1f, \"first_frame_cpu_ms\": %.1f, "
                    "\"form_ms\": %.1f, \"rss_kib\": %lld}\n",
                    qPrintable(mode), watch.firstFrameMs, watch.firstFrameCpuMs, watch.formMs,
                    bench::residentKiB());
        std::fflush(stdout);
        // Not quit(): that first asks the windows to close, and the shell's window asks the app.
        QCoreApplication::exit(0);
    });
    return application.exec();
}
