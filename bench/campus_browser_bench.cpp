// The campus browser's web engine opening the CAS sign-in page, next to a bare QWebEngineView
// (with its own off-the-record profile) opening the same page. Each run is a process of its own
// (Chromium starts once per process), the two alternate, and each serves the page itself from
// an in-process TLS listener trusted through a throw-away NSS database:
//   open_ms  from the launch of the process (which links QtWebEngine in both cases, so both pay
//            for loading it) to the end of the page's load;
//   pss_kib  proportional set size of the process and all it started (Chromium's zygotes and
//            renderer), 2 s after the load ended.
//   campus_browser_bench [runs]
#include "campus/tqu_web_engine_library.h"
#include "tls_site.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

const QUrl kLogin(QStringLiteral("https://cas.tqu.test/authserver/login?service=https%3A%2F%2Fjw"
                                 ".tqu.test%2Fsso%2Fjznewsixlogin"));

// A sign-in page of the usual weight: styles, a form, a script that watches it.
TlsSite::Response loginPage()
{
    QByteArray rules;
    for (int i = 0; i < 200; ++i)
        rules += ".rule" + QByteArray::number(i) + " { margin: " + QByteArray::number(i % 7)
            + "px; color: #3" + QByteArray::number(i % 10) + "6; }\n";
    return TlsSite::page(
        "<title>统一身份认证</title><style>" + rules
            + "body { font-family: sans-serif; } form { width: 360px; margin: 80px auto; }</style>",
        "<h1>天津某大学统一身份认证</h1><form id=\"casLoginForm\" method=\"post\">"
        "<input id=\"username\" name=\"username\" placeholder=\"学号\">"
        "<input id=\"password\" name=\"password\" type=\"password\">"
        "<button type=\"submit\">登录</button></form>"
        "<script>document.getElementById('casLoginForm').addEventListener('submit',"
        " e => e.preventDefault());</script>",
        {"Set-Cookie: CASTGC=TGT-bench; Path=/authserver/; Secure; HttpOnly"});
}

qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

qint64 pssKiB(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// PSS of this process and every process below it.
qint64 treePssKiB()
{
    const qint64 self = QCoreApplication::applicationPid();
    qint64 total = pssKiB(self);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == self)
            continue;
        for (qint64 up = parentOf(pid); up > 1; up = parentOf(up)) {
            if (up == self) {
                total += pssKiB(pid);
                break;
            }
        }
    }
    return total;
}

// One run: open the page one way, then print {"open_ms", "pss_kib"}.
int measure(const QString &mode, const QString &certificates)
{
    TlsSite site(certificates);
    site.route("/authserver/login", loginPage());
    if (!site.listen())
        return 1;
    TlsSite::mapHostsForChromium({{"cas.tqu.test:443", site.port()}});
    QTemporaryDir folder;

    const qint64 launchMs = qEnvironmentVariable("ZHIXIU_BENCH_T0_MS").toLongLong();
    double openMs = -1;
    const auto done = [&] {
        if (openMs >= 0)
            return;
        openMs = double(QDateTime::currentMSecsSinceEpoch() - launchMs);
        QTimer::singleShot(2000, qApp, [] { QCoreApplication::exit(0); });
    };
    std::unique_ptr<zhixiu::campus::TquWebEngine> engine;
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<QWebEngineView> view;
    if (mode == u"engine") {
        // As the campus screen opens it: load the library, start, channels, view, load.
        zhixiu::campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
        engine.reset(zhixiu::campus::tquWebEngineFactory()());
        zhixiu::campus::TquWebEngineEvents events;
        events.decide = [](const QUrl &url, bool) {
            return url.host() == u"cas.tqu.test";
        };
        events.finished = [&](const QUrl &url) {
            if (url == kLogin)
                done();
        };
        engine->start(folder.path(), std::move(events));
        engine->addChannel(QStringLiteral("ZhixiuLogin"));
        engine->addChannel(QStringLiteral("ZhixiuTimetable"));
        QWidget *widget = engine->view();
        widget->resize(1024, 768);
        widget->show();
        engine->load(kLogin);
    } else {
        profile = std::make_unique<QWebEngineProfile>();
        view = std::make_unique<QWebEngineView>(profile.get());
        QObject::connect(view.get(), &QWebEngineView::loadFinished, view.get(),
                         [&](bool ok) { ok ? done() : QCoreApplication::exit(1); });
        view->resize(1024, 768);
        view->show();
        view->load(kLogin);
    }
    QTimer::singleShot(60'000, qApp, [] { QCoreApplication::exit(1); });
    const int status = QCoreApplication::exec();
    // The page came from the listener, not from anywhere else.
    if (status == 0 && site.requests().isEmpty())
        return 1;
    if (status == 0)
        std::printf("{\"open_ms\": %.1f, \"pss_kib\": %lld}\n", openMs, treePssKiB());
    view.reset();
    profile.reset();
    engine.reset();
    return status;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    // Offscreen unless QT_QPA_PLATFORM says otherwise, like the other benchmarks.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As in the shell: the web engine arrives as a plugin after the application object.
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == u"--measure")
        return measure(arguments.value(2), arguments.value(3));

    const int runs = std::max(1, arguments.value(1, QStringLiteral("5")).toInt());
    // A throw-away device: its own HOME with an NSS database that trusts the bench's authority.
    QTemporaryDir home;
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir(home.path()).mkpath(QStringLiteral("certificates"));
    const QString certificates = home.filePath(QStringLiteral("certificates"));
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("runtime")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit());
    if (!TlsSite::makeCertificates(certificates)
        || !TlsSite::trustInTestHome(certificates + QStringLiteral("/ca.pem"))) {
        std::fprintf(stderr, "campus_browser_bench: no test authority\n");
        return 1;
    }
    // Chromium's own switches come from the bench's environment, never from the program: no
    // GPU here, and root needs the sandbox off.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                       QStringLiteral("--disable-gpu"));
    if (geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));

    QHash<QString, QList<double>> openMs;
    QHash<QString, QList<double>> pssKiB;
    for (int run = 0; run < runs; ++run) {
        for (const QString &mode : {QStringLiteral("view"), QStringLiteral("engine")}) {
            QProcess child;
            environment.insert(QStringLiteral("ZHIXIU_BENCH_T0_MS"),
                               QString::number(QDateTime::currentMSecsSinceEpoch()));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--measure"), mode, certificates});
            if (!child.waitForFinished(120'000) || child.exitCode() != 0) {
                std::fprintf(stderr, "campus_browser_bench: the %s run failed\n", qPrintable(mode));
                return 1;
            }
            const QJsonObject line = QJsonDocument::fromJson(
                                         child.readAllStandardOutput().trimmed().split('\n').last())
                                         .object();
            openMs[mode] << line.value(QStringLiteral("open_ms")).toDouble();
            pssKiB[mode] << line.value(QStringLiteral("pss_kib")).toDouble();
        }
    }
    // Load on the machine only ever adds time: the fastest runs show the programs' own cost,
    // the medians what a user meets on this machine.
    const auto fastest = [](QList<double> values) {
        return values.isEmpty() ? 0 : *std::min_element(values.cbegin(), values.cend());
    };
    for (const auto &[name, reduce] :
         {std::pair<const char *, double (*)(QList<double>)> {"median", median},
          {"fastest", fastest}}) {
        std::printf("%-34s%12s%12s%8s   %s\n",
                    qPrintable(QStringLiteral("%1 of %2 runs").arg(QLatin1String(name)).arg(runs)),
                    "bare view", "engine", "ratio", "target");
        const auto row = [&](const char *label, const QHash<QString, QList<double>> &values,
                             double scale) {
            const double view = reduce(values.value(QStringLiteral("view"))) / scale;
            const double engine = reduce(values.value(QStringLiteral("engine"))) / scale;
            std::printf("%-34s%12.1f%12.1f%8.2f   <= 1.2x\n", label, view, engine, engine / view);
        };
        row("open the sign-in page (ms)", openMs, 1);
        row("PSS of the process tree (MiB)", pssKiB, 1024);
    }
    return 0;
}
