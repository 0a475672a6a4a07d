#pragma once

#include <QString>

#include <chrono>
#include <memory>

class QLockFile;

namespace zhixiu::campus {

// A campus browser's private folder: "zhixiu-school-XXXXXX" directly inside the temporary
// directory, readable by the user alone, with a lock file that names the owning process so
// that a later start can sweep what a killed process left behind.
class TquBrowserFolder
{
public:
    static constexpr const char *prefix = "zhixiu-school-";

    // Nullptr when the folder cannot be made.
    static std::unique_ptr<TquBrowserFolder> make(const QString &tempDirectory);
    ~TquBrowserFolder();
    TquBrowserFolder(const TquBrowserFolder &) = delete;
    TquBrowserFolder &operator=(const TquBrowserFolder &) = delete;

    QString path() const { return m_path; }
    // Gives up the lock and deletes the folder (see removeBrowserFolder).
    void remove();

private:
    TquBrowserFolder(QString tempDirectory, QString path, std::unique_ptr<QLockFile> lock);

    QString m_tempDirectory;
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
};

// Deletes `folder` and what is in it, without following links, but only when it is a real
// folder (not a link) whose name has the prefix and whose parent is `tempDirectory`. File
// system errors are ignored; true when the folder was a candidate and is gone.
bool removeBrowserFolder(const QString &tempDirectory, const QString &folder);

// Deletes the user's browser folders in `tempDirectory` whose owning process is gone: a stale
// lock, or no lock and untouched for `unlockedAge` (a folder being made has no lock yet).
// Returns how many went.
int sweepStaleBrowserFolders(const QString &tempDirectory,
                             std::chrono::seconds unlockedAge = std::chrono::seconds(60));

} // namespace zhixiu::campus
