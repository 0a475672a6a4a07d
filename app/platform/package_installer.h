#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace zhixiu::platform {

// Hands a verified package to the system's software installer.
class PackageInstaller
{
public:
    enum class Outcome {
        // The system installed it.
        Installed,
        // A software installer has it; the user finishes there.
        HandedOver,
        // The user dismissed or failed the administrator's authentication.
        Refused,
        // The installer ran and failed, or did not start.
        Failed,
        // No installer on this system.
        Unavailable,
    };

    virtual ~PackageInstaller() = default;
    virtual QCoro::Task<Outcome> install(QString package) = 0;
};

// "pkexec apt-get install" where both exist, else "xdg-open" on the package. The command is the
// programs found and fixed words, with the package's path as one argument; no shell is involved.
class SystemPackageInstaller : public PackageInstaller
{
public:
    // Programs are looked up in `searchPath`, or in PATH when it is empty.
    explicit SystemPackageInstaller(QStringList searchPath = {})
        : m_searchPath(std::move(searchPath))
    { }

    QCoro::Task<Outcome> install(QString package) override;

private:
    QStringList m_searchPath;
};

} // namespace zhixiu::platform
