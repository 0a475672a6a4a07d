#include "platform/package_installer.h"

#include "platform/awaiting.h"

#include <QCoroProcess>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace zhixiu::platform {

namespace {

// pkexec's own statuses: the authentication dialog was dismissed, or authorization failed.
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

} // namespace

QCoro::Task<PackageInstaller::Outcome> SystemPackageInstaller::install(QString package)
{
    // apt-get takes an argument as a file only when it has a slash; the absolute path has one.
    const QString path = QFileInfo(package).absoluteFilePath();
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"), m_searchPath);
    const QString aptGet = QStandardPaths::findExecutable(QStringLiteral("apt-get"), m_searchPath);
    const bool asAdministrator = !pkexec.isEmpty() && !aptGet.isEmpty();
    QString program;
    QStringList arguments;
    if (asAdministrator) {
        program = pkexec;
        // No terminal to confirm on: the user confirmed by pressing install and authenticating.
        arguments = {aptGet, QStringLiteral("install"), QStringLiteral("-y"), path};
    } else {
        program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"), m_searchPath);
        arguments = {path};
    }
    if (program.isEmpty())
        co_return Outcome::Unavailable;

    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!co_await qCoro(process).waitForStarted())
        co_return Outcome::Failed;
    // An installation takes as long as it takes; the user may be typing a password.
    if (process.state() != QProcess::NotRunning)
        co_await emittedOrGone(&process, &QProcess::finished);
    if (process.exitStatus() != QProcess::NormalExit)
        co_return Outcome::Failed;
    const int status = process.exitCode();
    if (!asAdministrator)
        co_return status == 0 ? Outcome::HandedOver : Outcome::Failed;
    if (status == kDismissed || status == kNotAuthorized)
        co_return Outcome::Refused;
    co_return status == 0 ? Outcome::Installed : Outcome::Failed;
}

} // namespace zhixiu::platform
