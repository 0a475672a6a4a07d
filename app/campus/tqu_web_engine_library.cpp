#include "campus/tqu_web_engine_library.h"

#include "campus/log.h"
#include "campus/tqu_browser_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QOpenGLContext>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// Qt's setter for the global share context: exported by QtGui, declared only in its private
// headers.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace zhixiu::campus {

namespace {

QString &chosenLibrary()
{
    static QString path;
    return path;
}

// The file of the module (executable or shared library) that this code was linked into.
QString thisModule()
{
    static const char anchor = 0;
#if defined(Q_OS_WIN)
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &module))
        return {};
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? QString::fromWCharArray(path, int(length)) : QString();
#else
    Dl_info info {};
    if (!dladdr(&anchor, &info) || !info.dli_fname)
        return {};
    return QFile::decodeName(info.dli_fname);
#endif
}

// QtWebEngine composites through Qt's global OpenGL share context and crashes without it.
// QGuiApplication makes one only when Qt::AA_ShareOpenGLContexts was set before it, which would
// load the GL driver (tens of MB) at every start; made here, only a campus browser pays for it.
// No OpenGL widget exists before, so none misses the sharing.
void shareOpenGlContexts()
{
    if (QOpenGLContext::globalShareContext())
        return;
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    // Without OpenGL (offscreen) this fails; Chromium then composites in software.
    context->create();
    qt_gl_set_global_share_context(context);
}

} // namespace

void setTquWebEngineLibrary(const QString &path)
{
    chosenLibrary() = path;
}

QString tquWebEngineLibrary()
{
    if (!chosenLibrary().isEmpty())
        return chosenLibrary();
#if defined(Q_OS_WIN)
    const QString name = QStringLiteral("zhixiu-campus-web.dll");
#else
    const QString name = QStringLiteral("zhixiu-campus-web.so");
#endif
    return QFileInfo(thisModule()).dir().filePath(name);
}

ZhixiuTquWebEngineFactory *tquWebEngineFactory()
{
    // Asked on every browser: the environment may have changed since the library was loaded.
    if (tquRemoteDebuggingAsked()) {
        qCWarning(lcCampus) << "campus browser refused: remote debugging was asked for";
        throw TquBrowserError(QStringLiteral("无法启动内置浏览器，请重新安装芷岫"));
    }
    // QtWebEngine cannot be unloaded safely: once loaded, the library stays.
    static ZhixiuTquWebEngineFactory *loaded = nullptr;
    if (loaded)
        return loaded;
    // Before QtWebEngine's own start-up code runs, which looks for the context.
    shareOpenGlContexts();
    QLibrary library(tquWebEngineLibrary());
    library.setLoadHints(QLibrary::PreventUnloadHint);
    loaded = reinterpret_cast<ZhixiuTquWebEngineFactory *>(
        library.resolve(ZHIXIU_TQU_WEB_ENGINE_FACTORY));
    if (!loaded) {
#if defined(Q_OS_WIN)
        throw TquBrowserError(QStringLiteral("请先安装 Microsoft Edge WebView2 运行时"));
#else
        throw TquBrowserError(QStringLiteral("无法加载内置浏览器组件，请重新安装芷岫"));
#endif
    }
    return loaded;
}

} // namespace zhixiu::campus
