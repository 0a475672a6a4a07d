#pragma once

#include "service/shared_outcome.h"

#include <QCoroTask>
#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QWidget;

namespace zhixiu::campus {

// A failure of the campus browser with a finished Chinese text for the user.
class TquBrowserError : public std::runtime_error
{
public:
    explicit TquBrowserError(const QString &message)
        : std::runtime_error(message.toStdString())
    { }
    QString message() const { return QString::fromStdString(what()); }
};

// The screen's say over the browser. onDecide answers at once: the web engine asks inside its
// navigation callback and cannot wait.
struct TquNavigationDelegate
{
    std::function<bool(const QString &url, bool mainFrame)> onDecide;
    std::function<void(const QString &url)> onStarted;
    std::function<QCoro::Task<void>(QString url)> onFinished;
    std::function<void(bool mainFrame)> onError;
};

// The one embedded browser of the campus screens. The web engine lives in a library of its
// own (create() loads it on first use), so the app neither links nor starts it until a campus
// screen needs a browser. Page scripts, channels and script evaluation all run in an isolated
// script world: the page's own scripts can neither read what we inject nor post to a channel.
class TquBrowserController : public QObject
{
    Q_OBJECT
public:
    // Loads the web-view library and makes a controller. Throws TquBrowserError when the web
    // engine cannot be loaded on this device.
    static std::unique_ptr<TquBrowserController> create();

    // The controller whose browser is live, or nullptr.
    static TquBrowserController *active();

    ~TquBrowserController() override;

    // Makes the private profile, tells `onCreated` to place view(), waits until the page exists
    // (or `leave` settles: "学校窗口已关闭"; or 20 s pass), then becomes active(). Does nothing
    // on a controller whose page exists.
    virtual QCoro::Task<void> initialize(std::shared_ptr<SharedOutcome<>> leave,
                                         std::function<void()> onCreated)
        = 0;
    // The widget to place in the screen; the same one on every call, owned by the controller.
    virtual QWidget *view() = 0;
    virtual QCoro::Task<void> loadRequest(QString url) = 0;
    virtual QCoro::Task<void> runJavaScript(QString script) = 0;
    // The script's value, or an empty text when there is none.
    virtual QCoro::Task<QVariant> runJavaScriptReturningResult(QString script) = 0;
    virtual std::optional<QString> currentUrl() const = 0;
    virtual QCoro::Task<void> clearCache() = 0;
    virtual QCoro::Task<void> clearLocalStorage() = 0;
    virtual void setJavaScriptMode() { }
    // `handler` gets the text a page script posts through the global `name`, and only while
    // the navigation delegate allows the current page.
    virtual QCoro::Task<void> addJavaScriptChannel(QString name,
                                                   std::function<void(QString)> handler)
        = 0;
    virtual QCoro::Task<void> removeJavaScriptChannel(QString name) = 0;
    virtual void setNavigationDelegate(TquNavigationDelegate delegate) = 0;
    // Stops the page, releases the engine's objects and deletes the private folder.
    virtual QCoro::Task<void> dispose() = 0;

    // Cookie primitives for windowsSchoolCookies.
    // Every cookie the browser holds, as its cookie store last reported it.
    virtual QList<QNetworkCookie> cookies() const = 0;
    // Sets each cookie (domain and path as given) and ends once the browser reports them all.
    virtual QCoro::Task<void> setCookies(QList<QNetworkCookie> cookies) = 0;
    // Deletes every cookie of the browser and ends once it reports none.
    virtual QCoro::Task<void> deleteAllCookies() = 0;

protected:
    TquBrowserController() = default;
    // Called by the implementation at the end of a successful initialize and in dispose.
    void becomeActive();
    void resignActive();
};

} // namespace zhixiu::campus
