#pragma once

#include <QCoreApplication>
#include <QList>
#include <QNetworkCookie>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <functional>

class QWidget;

namespace zhixiu::campus {

// What the campus browser's controller hears from the web engine. Every callback comes on the
// UI thread, never from inside a call the controller made into the engine.
struct TquWebEngineEvents
{
    // The page exists (after view() was placed and shown).
    std::function<void()> created;
    // May this navigation (redirects included) go ahead? Asked before any request leaves.
    std::function<bool(const QUrl &url, bool mainFrame)> decide;
    // An allowed main-frame document started or finished loading.
    std::function<void(const QUrl &url)> started;
    std::function<void(const QUrl &url)> finished;
    // A load failed: not one the controller vetoed, not one superseded by a newer load. A
    // crashed page counts as a main-frame failure.
    std::function<void(bool mainFrame)> failed;
    // A page script posted `message` on the channel `channel` (from the isolated world).
    std::function<void(const QString &channel, const QString &message)> message;
    // The engine reported a cookie added or removed.
    std::function<void()> cookiesChanged;
};

// Whether QtWebEngine would open its remote debugging server, which shows every page and
// cookie of the campus browser (the CAS ticket among them) to anyone on this machine: a
// remote-debugging switch among Chromium's flags, given in QTWEBENGINE_CHROMIUM_FLAGS or in the
// program's arguments (after --webEngineArgs, or anywhere: Chromium accepts it in any case and
// with one dash), or QtWebEngine's own QTWEBENGINE_REMOTE_DEBUGGING.
inline bool tquRemoteDebuggingAsked(const QStringList &arguments, const QString &chromiumFlags,
                                    bool remoteDebuggingVariable)
{
    const auto asks = [](const QString &text) {
        return text.contains(QLatin1String("remote-debugging"), Qt::CaseInsensitive);
    };
    return remoteDebuggingVariable || asks(chromiumFlags)
        || std::any_of(arguments.begin(), arguments.end(), asks);
}

inline bool tquRemoteDebuggingAsked()
{
    return tquRemoteDebuggingAsked(QCoreApplication::arguments(),
                                   qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS"),
                                   qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
}

// The web engine behind the campus browser, implemented by the web-view library that is
// loaded on first use. Header-only on purpose: the library and the app share no code, only
// this interface. Scripts, channels and script results all live in one isolated script world.
class TquWebEngine
{
public:
    virtual ~TquWebEngine() = default;

    // Makes a private profile whose cookies and cache stay in memory; what the engine must write
    // goes under `folder`. Throws std::runtime_error when the engine cannot start, or would
    // start with remote debugging (tquRemoteDebuggingAsked).
    virtual void start(const QString &folder, TquWebEngineEvents events) = 0;
    // The view to place in the screen; the same widget on every call, owned by the engine.
    virtual QWidget *view() = 0;
    virtual void load(const QUrl &url) = 0;
    virtual void stop() = 0;
    // Runs `script` in the isolated world; `done` is called once, with an invalid QVariant when
    // the script had no value or the page went away.
    virtual void runJavaScript(const QString &script, std::function<void(const QVariant &)> done)
        = 0;
    virtual QUrl url() const = 0;
    virtual void clearHttpCache() = 0;
    // Gives documents loaded from now on a global `name` whose postMessage(text) reaches
    // events.message; and takes it away again.
    virtual void addChannel(const QString &name) = 0;
    virtual void removeChannel(const QString &name) = 0;
    // The engine's cookies as its cookie store last reported them (a mirror), oldest first: a
    // cookie set again counts as new.
    virtual QList<QNetworkCookie> cookies() const = 0;
    // No completion: the mirror (and cookiesChanged) shows when the engine has it.
    virtual void setCookie(const QNetworkCookie &cookie, const QUrl &origin) = 0;
    virtual void deleteAllCookies() = 0;
};

} // namespace zhixiu::campus

// The web-view library's one exported function; the caller owns the result.
extern "C" using ZhixiuTquWebEngineFactory = zhixiu::campus::TquWebEngine * ();
#define ZHIXIU_TQU_WEB_ENGINE_FACTORY "zhixiu_tqu_web_engine_create"
