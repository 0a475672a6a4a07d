#include "app_loader.h"

#include <QDir>
#include <QFileInfo>

QString AppLoader::libraryPath(const QString &programFolder)
{
#if defined(Q_OS_WIN)
    const QString name = QStringLiteral("data/app.dll");
#elif defined(Q_OS_MACOS)
    const QString name = QStringLiteral("data/app.dylib");
#else
    const QString name = QStringLiteral("data/app.so");
#endif
    return QDir(programFolder).filePath(name);
}

bool AppLoader::start(const QString &libraryPath, const ZhixiuHost &host)
{
    if (!QFileInfo::exists(libraryPath)) {
        m_error = QStringLiteral("找不到应用库 %1").arg(libraryPath);
        return false;
    }
    m_library.setFileName(libraryPath);
    if (!m_library.load()) {
        m_error = QStringLiteral("无法加载应用库：%1").arg(m_library.errorString());
        return false;
    }
    const auto entry = reinterpret_cast<ZhixiuAppEntry>(m_library.resolve(zhixiuAppEntrySymbol));
    if (!entry) {
        m_error = QStringLiteral("应用库 %1 缺少入口 %2")
                      .arg(libraryPath, QString::fromLatin1(zhixiuAppEntrySymbol));
        return false;
    }
    if (const int code = entry(&host); code != 0) {
        m_error = QStringLiteral("应用库启动失败（%1）").arg(code);
        return false;
    }
    return true;
}
