#include "campus/tqu_browser_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace zhixiu::campus {

namespace {

const QString lockName = QStringLiteral("owner.lock");

QString canonical(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).canonicalFilePath());
}

bool ownedByUser(const QFileInfo &info)
{
#ifdef Q_OS_UNIX
    return info.ownerId() == ::getuid();
#else
    Q_UNUSED(info);
    return true;
#endif
}

} // namespace

TquBrowserFolder::TquBrowserFolder(QString tempDirectory, QString path,
                                   std::unique_ptr<QLockFile> lock)
    : m_tempDirectory(std::move(tempDirectory))
    , m_path(std::move(path))
    , m_lock(std::move(lock))
{ }

TquBrowserFolder::~TquBrowserFolder() = default;

std::unique_ptr<TquBrowserFolder> TquBrowserFolder::make(const QString &tempDirectory)
{
    // QTemporaryDir makes it with mode 0700 and a name nobody could have guessed.
    QTemporaryDir made(QDir(tempDirectory).filePath(QLatin1String(prefix) + u"XXXXXX"));
    if (!made.isValid())
        return nullptr;
    made.setAutoRemove(false);
    const QString path = made.path();
    auto lock = std::make_unique<QLockFile>(QDir(path).filePath(lockName));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        removeBrowserFolder(tempDirectory, path);
        return nullptr;
    }
    return std::unique_ptr<TquBrowserFolder>(
        new TquBrowserFolder(tempDirectory, path, std::move(lock)));
}

void TquBrowserFolder::remove()
{
    m_lock->unlock();
    removeBrowserFolder(m_tempDirectory, m_path);
}

bool removeBrowserFolder(const QString &tempDirectory, const QString &folder)
{
    const QLatin1String prefix(TquBrowserFolder::prefix);
    const QFileInfo info(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    const QString temp = canonical(tempDirectory);
    // A link is never followed: removing through it would empty whatever it points at.
    if (temp.isEmpty() || info.isSymLink() || !info.isDir() || !info.fileName().startsWith(prefix)
        || info.fileName().size() <= prefix.size() || canonical(info.absolutePath()) != temp
        || canonical(info.filePath()) != temp + u'/' + info.fileName())
        return false;
    QDir(info.filePath()).removeRecursively();
    return !QFileInfo::exists(info.filePath());
}

int sweepStaleBrowserFolders(const QString &tempDirectory, std::chrono::seconds unlockedAge)
{
    int swept = 0;
    if (tempDirectory.isEmpty())
        return swept;
    const QDir temp(tempDirectory);
    // The prefix is compared by hand: a name filter would compile a pattern.
    const QLatin1String prefix(TquBrowserFolder::prefix);
    for (const QFileInfo &entry :
         temp.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden)) {
        if (!entry.fileName().startsWith(prefix) || !ownedByUser(entry))
            continue;
        const QString lockPath = QDir(entry.filePath()).filePath(lockName);
        if (QFileInfo::exists(lockPath)) {
            // Only a lock whose process is gone counts as stale, however old it is.
            QLockFile lock(lockPath);
            lock.setStaleLockTime(0);
            if (!lock.tryLock(0))
                continue;
            lock.unlock();
        } else {
            const qint64 age = entry.lastModified().secsTo(QDateTime::currentDateTime());
            if (age < unlockedAge.count())
                continue;
        }
        if (removeBrowserFolder(tempDirectory, entry.filePath()))
            ++swept;
    }
    return swept;
}

} // namespace zhixiu::campus
