#include "platform/system_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QRandomGenerator>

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

QString SystemTempDirectory::path() const
{
    return QDir::tempPath();
}

} // namespace zhixiu::platform
