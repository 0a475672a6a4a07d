#include "platform/system_services.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace zhixiu::platform {

QByteArray SystemRandom::bytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(out.begin(), out.end());
    return out;
}

bool DesktopUrlOpener::open(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

void SystemClipboard::setText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

QString SystemClipboard::text() const
{
    return QGuiApplication::clipboard()->text();
}

QImage SystemClipboard::image() const
{
    return QGuiApplication::clipboard()->image();
}

QCoro::Task<QStringList> DialogFilePicker::pickFiles(QString title)
{
    // The native dialog runs its own loop; the caller resumes after it closes.
    co_return QFileDialog::getOpenFileNames(QApplication::activeWindow(), title);
}

QCoro::Task<std::optional<QString>> DialogFilePicker::saveFile(QString title, QString suggestedName)
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString chosen = QFileDialog::getSaveFileName(QApplication::activeWindow(), title,
                                                        QDir(dir).filePath(suggestedName));
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen;
}

QString SystemTempDirectory::path() const
{
    return QDir::tempPath();
}

} // namespace zhixiu::platform
