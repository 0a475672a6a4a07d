#include "await.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/app_update.h"
#include "service/chat_client.h"
#include "service/http_exchange.h"
#include "settings/app_update_dialog.h"
#include "stand_in_programs.h"
#include "ui/notice.h"
#include "version/version.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The package the devserver hands out: big enough to arrive in several chunks.
QByteArray packageBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 300000; ++i)
        bytes.append(char(i * 7 % 251));
    return bytes;
}

QString digestOf(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

json description(int versionCode, const QByteArray &bytes)
{
    json value = json::object();
    value["url"] = "/downloads/zhixiu-9.0.0.deb";
    value["platform"] = "linux-x64";
    value["version_code"] = versionCode;
    value["version_name"] = "9.0.0";
    value["size"] = bytes.size();
    value["sha256"] = digestOf(bytes).toStdString();
    value["notes"] = "更快了";
    return value;
}

// Update folders left in the temporary directory.
QStringList updateFolders()
{
    return QDir(QDir::tempPath())
        .entryList({QStringLiteral("zhixiu-update-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// The processes this test has started and not yet reaped.
QStringList childProcesses()
{
    QStringList children;
    for (const QString &task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (file.open(QIODevice::ReadOnly))
            children += QString::fromLatin1(file.readAll()).split(u' ', Qt::SkipEmptyParts);
    }
    return children;
}

template<typename T> T *find(const QString &name)
{
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *found = top->findChild<T *>(name))
            return found;
    return nullptr;
}

} // namespace

// The update check against the devserver over TLS, with a test authority the test trusts.
class AppUpdateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void descriptionRules_data();
    void descriptionRules();
    void versionDecidesBetweenNoticeAndDialog_data();
    void versionDecidesBetweenNoticeAndDialog();
    void faultyDownloadsLeaveNothing_data();
    void faultyDownloadsLeaveNothing();
    void redirectIsNeverFollowed();
    void downloadEndsAtItsTotalLimit();
    void cancelEndsTheDownload();
    void goodPackageIsOpenedAndReopenedOnlyIntact();
    void verifiedDebIsOfferedAndHandedToTheInstaller();
    void dialogGoneWhileInstalling();
    void signOutWhileOfferedEndsTheCheck();

private:
    void startServer(int versionCode);
    json control(const QString &path, const json &body);
    // The test's device, with the real installer over the stand-ins.
    platform::Platform installingWith(const StandInPrograms &programs) const;

    QTemporaryDir m_tls;
    QTemporaryDir m_downloads;
    QByteArray m_package;
    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_device;
    std::unique_ptr<QWidget> m_screen;
};

void AppUpdateTest::initTestCase()
{
    QVERIFY(m_tls.isValid() && m_downloads.isValid());
    QCOMPARE(
        QProcess::execute(QStringLiteral("bash"),
                          {QStringLiteral(ZHIXIU_FIXTURES_DIR "/make_test_ca.sh"), m_tls.path()}),
        0);
    // Trusted like a system authority; no certificate error is ever ignored.
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates(m_tls.filePath(QStringLiteral("ca.pem")));
    QSslConfiguration::setDefaultConfiguration(trusted);
    m_package = packageBytes();
    ui::setNoticeDuration(60s);
}

void AppUpdateTest::init()
{
    m_device = MemoryPlatform();
    m_screen = std::make_unique<QWidget>();
    m_screen->resize(600, 400);
    m_screen->show();
}

void AppUpdateTest::cleanup()
{
    m_screen.reset();
    m_server.reset();
    for (const QString &folder : updateFolders())
        QDir(QDir::temp().filePath(folder)).removeRecursively();
}

void AppUpdateTest::startServer(int versionCode)
{
    QFile packageFile(m_downloads.filePath(QStringLiteral("zhixiu-9.0.0.deb")));
    QVERIFY(packageFile.open(QIODevice::WriteOnly));
    packageFile.write(m_package);
    packageFile.close();
    QFile descriptionFile(m_downloads.filePath(QStringLiteral("linux-release.json")));
    QVERIFY(descriptionFile.open(QIODevice::WriteOnly));
    descriptionFile.write(QByteArray::fromStdString(description(versionCode, m_package).dump()));
    descriptionFile.close();
    m_server = std::make_unique<DevServerProcess>(QStringList {
        QStringLiteral("--test-control"), QStringLiteral("--downloads"), m_downloads.path(),
        QStringLiteral("--tls-cert"), m_tls.filePath(QStringLiteral("server.pem")),
        QStringLiteral("--tls-key"), m_tls.filePath(QStringLiteral("server-key.pem"))});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    QCOMPARE(m_server->origin().scheme(), QStringLiteral("https"));
}

json AppUpdateTest::control(const QString &path, const json &body)
{
    QNetworkAccessManager http;
    QNetworkRequest request(m_server->origin().resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const HttpResponse response
        = await(exchange(&http, request, "POST", QByteArray::fromStdString(body.dump()), 5s));
    return json::parse(response.body.toStdString());
}

platform::Platform AppUpdateTest::installingWith(const StandInPrograms &programs) const
{
    platform::Platform device = m_device.platform();
    device.packageInstaller
        = std::make_shared<platform::SystemPackageInstaller>(QStringList {programs.path()});
    return device;
}

void AppUpdateTest::descriptionRules_data()
{
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("valid");
    const QString origin = QStringLiteral("https://zhixiu.example");
    const auto row
        = [&](const char *name, bool windows, const QString &from, const char *change, bool valid) {
              QTest::newRow(name) << windows << from << QString::fromUtf8(change) << valid;
          };
    row("linux as given", false, origin, "{}", true);
    row("windows as given", true, origin, R"({"url":"/d/z.zip","platform":"windows-x64"})", true);
    row("windows package on linux", false, origin, R"({"url":"/d/z.zip"})", false);
    row("linux platform on windows", true, origin, R"({"url":"/d/z.zip","platform":"linux-x64"})",
        false);
    row("absolute on the origin", false, origin, R"({"url":"https://zhixiu.example/a/b.deb"})",
        true);
    row("other origin", false, origin, R"({"url":"https://evil.example/b.deb"})", false);
    row("other port", false, origin, R"({"url":"https://zhixiu.example:8443/b.deb"})", false);
    row("user info", false, origin, R"({"url":"https://x@zhixiu.example/b.deb"})", false);
    row("plain http origin", false, QStringLiteral("http://zhixiu.example"), "{}", false);
    row("upper-case digest", false, origin,
        R"({"sha256":"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"})", false);
    row("short digest", false, origin, R"({"sha256":"abc"})", false);
    row("size 0", false, origin, R"({"size":0})", false);
    row("size at the limit", false, origin, R"({"size":209715200})", true);
    row("size one above", false, origin, R"({"size":209715201})", false);
    row("size as text", false, origin, R"({"size":"12"})", false);
    row("version code 0", false, origin, R"({"version_code":0})", false);
    row("no version name", false, origin, R"({"version_name":null})", false);
    row("notes not text", false, origin, R"({"notes":5})", false);
}

void AppUpdateTest::descriptionRules()
{
    QFETCH(bool, windows);
    QFETCH(QString, origin);
    QFETCH(QString, change);
    QFETCH(bool, valid);
    json value = description(51, "x");
    const json changes = json::parse(change.toStdString());
    for (const auto &[key, member] : changes.items()) {
        if (member.is_null())
            value.erase(key);
        else
            value[key] = member;
    }
    const UpdateRules rules = windows ? UpdateRules::forWindows() : UpdateRules::forLinux();
    try {
        const AndroidRelease release = AndroidRelease::parse(value, QUrl(origin), rules);
        QVERIFY(valid);
        QCOMPARE(release.url.host(), QStringLiteral("zhixiu.example"));
    } catch (const UpdateError &error) {
        QVERIFY2(!valid, error.what());
        QCOMPARE(error.text(), QStringLiteral("更新信息无效"));
    }
}

void AppUpdateTest::versionDecidesBetweenNoticeAndDialog_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("offered");
    QTest::newRow("same build") << appVersionCode << false << QStringLiteral("已是最新版本")
                                << false;
    QTest::newRow("same build, automatic") << appVersionCode << true << QString() << false;
    QTest::newRow("newer build") << appVersionCode + 1 << false << QString() << true;
    QTest::newRow("newer build, automatic") << appVersionCode + 1 << true << QString() << true;
}

void AppUpdateTest::versionDecidesBetweenNoticeAndDialog()
{
    QFETCH(int, code);
    QFETCH(bool, automatic);
    QFETCH(QString, notice);
    QFETCH(bool, offered);
    startServer(code);
    ChatClient client(m_device.random, m_server->origin());
    bool done = false;
    QCoro::connect(checkAppUpdate(m_screen.get(), client, m_device.platform(), automatic), this,
                   [&done] { done = true; });
    if (offered) {
        QTRY_VERIFY(find<AppUpdateDialog>(QStringLiteral("app-update-dialog")));
        auto *dialog = find<AppUpdateDialog>(QStringLiteral("app-update-dialog"));
        QCOMPARE(dialog->findChild<QLabel *>("update-title")->text(),
                 QStringLiteral("发现新版本 9.0.0"));
        QCOMPARE(dialog->findChild<QLabel *>("update-size")->text(),
                 QStringLiteral("0.3 MB · 安装后保留登录和聊天"));
        QVERIFY(!done);
        QTest::mouseClick(dialog->findChild<QPushButton *>("update-later"), Qt::LeftButton);
    }
    QTRY_VERIFY(done);
    auto *label = m_screen->findChild<QLabel *>(QStringLiteral("notice-text"));
    QCOMPARE(label ? label->text() : QString(), notice);
}

void AppUpdateTest::faultyDownloadsLeaveNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::newRow("one byte missing") << "short" << QStringLiteral("下载失败，请稍后重试");
    QTest::newRow("one byte more") << "extra-byte" << QStringLiteral("安装包大小不符");
    QTest::newRow("wrong digest") << "wrong-bytes" << QStringLiteral("安装包校验失败，请重试");
    QTest::newRow("stall") << "stall" << QStringLiteral("下载失败，请稍后重试");
}

void AppUpdateTest::faultyDownloadsLeaveNothing()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    startServer(appVersionCode + 1);
    json body = json::object();
    body["fault"] = fault.toStdString();
    control(QStringLiteral("/api/test/download-fault"), body);
    const AndroidRelease release = await(fetchRelease(m_server->origin()));
    double progress = 0;
    try {
        await(downloadWindowsUpdate(release.url, release.size, release.sha256,
                                    [&progress](double share) { progress = share; },
                                    {15000ms, 500ms}));
        QFAIL("a faulty package was accepted");
    } catch (const UpdateError &failure) {
        QCOMPARE(failure.text(), error);
    }
    QVERIFY(progress <= 1.0);
    QCOMPARE(updateFolders(), QStringList());
}

void AppUpdateTest::redirectIsNeverFollowed()
{
    QTcpServer elsewhere;
    QVERIFY(elsewhere.listen(QHostAddress::LocalHost));
    startServer(appVersionCode + 1);
    json body = json::object();
    body["fault"] = "redirect";
    body["location"] = QStringLiteral("https://127.0.0.1:%1/zhixiu.deb")
                           .arg(elsewhere.serverPort())
                           .toStdString();
    control(QStringLiteral("/api/test/download-fault"), body);
    const AndroidRelease release = await(fetchRelease(m_server->origin()));
    QVERIFY_THROWS_EXCEPTION(
        UpdateError, await(downloadWindowsUpdate(release.url, release.size, release.sha256, {})));
    QTest::qWait(100);
    QVERIFY(!elsewhere.hasPendingConnections());
    QCOMPARE(updateFolders(), QStringList());
}

void AppUpdateTest::downloadEndsAtItsTotalLimit()
{
    startServer(appVersionCode + 1);
    control(QStringLiteral("/api/test/download-fault"), json {{"fault", "stall"}});
    const AndroidRelease release = await(fetchRelease(m_server->origin()));
    // The idle limit is far away: only the total one can end the download.
    DownloadLimits limits;
    limits.idle = 120s;
    limits.totalBase = 300ms;
    limits.slowestBytesPerSecond = release.size * 10;
    try {
        await(downloadWindowsUpdate(release.url, release.size, release.sha256, {}, limits));
        QFAIL("a stalled package was accepted");
    } catch (const UpdateError &failure) {
        QCOMPARE(failure.text(), QStringLiteral("下载超时，请稍后重试"));
    }
    QCOMPARE(updateFolders(), QStringList());
    QCOMPARE(DownloadLimits().total(AndroidRelease::kMaxSize), 60s + 3200s);
}

void AppUpdateTest::cancelEndsTheDownload()
{
    startServer(appVersionCode + 1);
    control(QStringLiteral("/api/test/download-fault"), json {{"fault", "stall"}});
    const AndroidRelease release = await(fetchRelease(m_server->origin()));
    AppUpdateDialog dialog(release, m_device.platform());
    dialog.show();
    auto *cancel = dialog.findChild<QPushButton *>("update-cancel");
    QVERIFY(cancel);
    QVERIFY(cancel->isHidden());
    QTest::mouseClick(dialog.findChild<QPushButton *>("update-install"), Qt::LeftButton);
    QVERIFY(dialog.busy());
    QVERIFY(cancel->isVisible() && cancel->isEnabled());
    // Half the package has come; the rest never will.
    QTRY_VERIFY(dialog.findChild<QProgressBar *>("update-progress-bar")->value() > 0);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTRY_VERIFY(!dialog.busy());
    QCOMPARE(dialog.findChild<QLabel *>("update-message")->text(), QStringLiteral("已取消下载"));
    QVERIFY(cancel->isHidden());
    QVERIFY(!dialog.package());
    QVERIFY(m_device.urlOpener->opened.isEmpty());
    QCOMPARE(updateFolders(), QStringList());
    QVERIFY(dialog.findChild<QPushButton *>("update-later")->isEnabled());
    QVERIFY(dialog.isVisible());
}

void AppUpdateTest::goodPackageIsOpenedAndReopenedOnlyIntact()
{
    startServer(appVersionCode + 1);
    const AndroidRelease release = await(fetchRelease(m_server->origin()));
    // Opened for the user to unpack, as the Windows build is.
    AppUpdateDialog dialog(release, m_device.platform(), nullptr, UpdateRules::forWindows());
    dialog.show();
    auto *install = dialog.findChild<QPushButton *>("update-install");
    QTest::mouseClick(install, Qt::LeftButton);
    QVERIFY(dialog.busy());
    // Busy: neither "稍后" nor Escape closes it.
    QVERIFY(!dialog.findChild<QPushButton *>("update-later")->isEnabled());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());
    QTRY_VERIFY(dialog.opened() && !dialog.busy());
    QCOMPARE(install->text(), QStringLiteral("打开安装包"));
    QCOMPARE(dialog.findChild<QLabel *>("update-message")->text(),
             QStringLiteral("关闭旧版本后，完整解压更新包运行芷岫。登录与聊天会保留。"));
    QCOMPARE(m_device.urlOpener->opened.size(), 1);
    const QString package = m_device.urlOpener->opened.first().toLocalFile();
    QFile opened(package);
    QVERIFY(opened.open(QIODevice::ReadOnly));
    QCOMPARE(digestOf(opened.readAll()), release.sha256);
    opened.close();

    // Opened again without a download while it is intact...
    control(QStringLiteral("/api/test/download-fault"), json {{"fault", "stall"}});
    QTest::mouseClick(install, Qt::LeftButton);
    QTRY_COMPARE(m_device.urlOpener->opened.size(), 2);
    QCOMPARE(m_device.urlOpener->opened.last().toLocalFile(), package);
    // ...and downloaded again once it was tampered with.
    control(QStringLiteral("/api/test/download-fault"), json {{"fault", "none"}});
    QVERIFY(opened.open(QIODevice::ReadWrite));
    opened.write("x");
    opened.close();
    QTest::mouseClick(install, Qt::LeftButton);
    QTRY_COMPARE(m_device.urlOpener->opened.size(), 3);
    QVERIFY(m_device.urlOpener->opened.last().toLocalFile() != package);
    QFile fresh(m_device.urlOpener->opened.last().toLocalFile());
    QVERIFY(fresh.open(QIODevice::ReadOnly));
    QCOMPARE(digestOf(fresh.readAll()), release.sha256);

    // A handler that cannot open it is a failure the user sees.
    m_device.urlOpener->succeed = false;
    QTest::mouseClick(install, Qt::LeftButton);
    QTRY_COMPARE(dialog.findChild<QLabel *>("update-message")->text(),
                 QStringLiteral("更新失败，请重试"));
}

void AppUpdateTest::verifiedDebIsOfferedAndHandedToTheInstaller()
{
    startServer(appVersionCode + 1);
    const AndroidRelease release = await(fetchRelease(m_server->origin()));
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const StandInPrograms programs(bin.path());
    platform::Platform device = installingWith(programs);
    AppUpdateDialog dialog(release, device, nullptr, UpdateRules::forLinux());
    dialog.show();
    auto *install = dialog.findChild<QPushButton *>("update-install");
    auto *message = dialog.findChild<QLabel *>("update-message");
    const auto press = [&] {
        QTest::mouseClick(install, Qt::LeftButton);
        QVERIFY(dialog.busy());
        QTRY_VERIFY(!dialog.busy());
    };

    // Downloaded and verified, it waits for the user's "安装更新".
    QVERIFY(programs.write(QStringLiteral("xdg-open"), QStringLiteral("exit 0")));
    press();
    QCOMPARE(install->text(), QStringLiteral("安装更新"));
    QCOMPARE(message->text(),
             QStringLiteral("安装包已通过校验，按“安装更新”交给系统的软件安装程序。"));
    QVERIFY(!dialog.opened());
    QVERIFY(programs.calledWith(QStringLiteral("xdg-open")).isEmpty());
    QVERIFY(m_device.urlOpener->opened.isEmpty());
    const QString package = *dialog.package();
    QVERIFY(package.endsWith(QStringLiteral(".deb")));

    // Without pkexec and apt-get the desktop's handler gets the file.
    press();
    QVERIFY(dialog.opened());
    QCOMPARE(programs.calledWith(QStringLiteral("xdg-open")),
             QStringList({programs.programPath(QStringLiteral("xdg-open")), package}));
    QCOMPARE(message->text(),
             QStringLiteral(
                 "安装包已交给系统的软件安装程序，安装完成后重新打开芷岫。登录与聊天会保留。"));

    // With both, apt-get installs it as the administrator; the user may refuse.
    QVERIFY(programs.write(QStringLiteral("pkexec"), QStringLiteral("exit 126")));
    QVERIFY(programs.write(QStringLiteral("apt-get"), QStringLiteral("exit 0")));
    press();
    QCOMPARE(message->text(), QStringLiteral("没有获得授权，更新未安装"));
    QVERIFY(programs.calledWith(QStringLiteral("apt-get")).isEmpty());
    QVERIFY(programs.write(QStringLiteral("pkexec"), QStringLiteral("exec \"$@\"")));
    QVERIFY(programs.write(QStringLiteral("apt-get"), QStringLiteral("exit 100")));
    press();
    QCOMPARE(message->text(), QStringLiteral("系统的软件安装程序未能安装更新，请重试"));
    QVERIFY(programs.write(QStringLiteral("apt-get"), QStringLiteral("exit 0")));
    press();
    QCOMPARE(message->text(),
             QStringLiteral("更新已安装，重新打开芷岫即可使用新版本。登录与聊天会保留。"));
    QCOMPARE(programs.calledWith(QStringLiteral("apt-get")),
             QStringList({programs.programPath(QStringLiteral("apt-get")),
                          QStringLiteral("install"), QStringLiteral("-y"), package}));
    QFile installed(package);
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(digestOf(installed.readAll()), release.sha256);
    QCOMPARE(install->text(), QStringLiteral("安装更新"));

    // No installer at all: the user is told where the package is.
    QVERIFY(QFile::remove(programs.programPath(QStringLiteral("pkexec"))));
    QVERIFY(QFile::remove(programs.programPath(QStringLiteral("xdg-open"))));
    press();
    QCOMPARE(message->text(), QStringLiteral("找不到系统的软件安装程序，请手动安装 ") + package);
}

void AppUpdateTest::dialogGoneWhileInstalling()
{
    startServer(appVersionCode + 1);
    const AndroidRelease release = await(fetchRelease(m_server->origin()));
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const StandInPrograms programs(bin.path());
    // The installer waits for the test's word, as one waits for a password.
    const QString word = bin.filePath(QStringLiteral("go"));
    QVERIFY(programs.write(
        QStringLiteral("xdg-open"),
        QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done\ntouch '%1.seen'").arg(word)));
    platform::Platform device = installingWith(programs);
    auto dialog
        = std::make_unique<AppUpdateDialog>(release, device, nullptr, UpdateRules::forLinux());
    device = {};
    dialog->show();
    auto *install = dialog->findChild<QPushButton *>("update-install");
    QTest::mouseClick(install, Qt::LeftButton);
    QTRY_VERIFY(!dialog->busy());
    QTest::mouseClick(install, Qt::LeftButton);
    QTRY_VERIFY(!programs.calledWith(QStringLiteral("xdg-open")).isEmpty());
    QVERIFY(dialog->busy());
    // A sign-out takes the dialog, and the last hold on the installer, while it runs.
    dialog.reset();
    QFile go(word);
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();
    QTRY_VERIFY(QFile::exists(word + QStringLiteral(".seen")));
    // Once it has ended, its end reaches a coroutine whose dialog is gone.
    QTRY_COMPARE(childProcesses(), QStringList {QString::number(m_server->processId())});
    QCoreApplication::processEvents();
}

void AppUpdateTest::signOutWhileOfferedEndsTheCheck()
{
    startServer(appVersionCode + 1);
    ChatClient client(m_device.random, m_server->origin());
    bool ended = false;
    QCoro::connect(checkAppUpdate(m_screen.get(), client, m_device.platform()), this,
                   [&ended] { ended = true; });
    QTRY_VERIFY(find<AppUpdateDialog>(QStringLiteral("app-update-dialog")));
    // The screen goes with a sign-out, and the dialog and the check with it.
    m_screen = std::make_unique<QWidget>();
    m_screen->show();
    QVERIFY(!find<AppUpdateDialog>(QStringLiteral("app-update-dialog")));
    QTRY_VERIFY(ended);
    bool done = false;
    QCoro::connect(checkAppUpdate(m_screen.get(), client, m_device.platform()), this,
                   [&done] { done = true; });
    QTRY_VERIFY(find<AppUpdateDialog>(QStringLiteral("app-update-dialog")));
    find<AppUpdateDialog>(QStringLiteral("app-update-dialog"))->reject();
    QTRY_VERIFY(done);
}

QTEST_MAIN(AppUpdateTest)
#include "app_update_test.moc"
