#pragma once

#include "campus/tqu_web_engine.h"
#include "service/shared_outcome.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QString>
#include <QVariant>

#include <chrono>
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

// The browser is not there for the operation (not yet created, or gone); no text for the user.
class TquBrowserUnavailable : public std::runtime_error
{
public:
    TquBrowserUnavailable()
        : std::runtime_error("campus browser not available")
    { }
};

// The engine did not answer in time; no text for the user.
class TquBrowserTimeout : public std::runtime_error
{
public:
    explicit TquBrowserTimeout(const char *what)
        : std::runtime_error(what)
    { }
};

// Where a controller makes its private folder and how long it waits for the engine.
struct TquBrowserOptions
{
    // Empty: the system's temporary directory.
    QString tempDirectory;
    std::chrono::milliseconds creationLimit {20'000};
    std::chrono::milliseconds scriptLimit {30'000};
    std::chrono::milliseconds cookieLimit {3'000};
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

// The one embedded browser of the campus screens, over a TquWebEngine. The engine lives in a
// library of its own, loaded by create() on first use, so start-up neither links nor starts it.
class TquBrowserController
{
public:
    // Loads the web-view library and makes a controller over its engine. Throws
    // TquBrowserError when the engine cannot be loaded on this device.
    static std::unique_ptr<TquBrowserController> create();
    explicit TquBrowserController(std::unique_ptr<TquWebEngine> engine,
                                  TquBrowserOptions options = {});
    ~TquBrowserController();
    TquBrowserController(const TquBrowserController &) = delete;
    TquBrowserController &operator=(const TquBrowserController &) = delete;

    // The controller whose browser is live, or nullptr.
    static TquBrowserController *active();

    QCoro::Task<void> initialize(std::shared_ptr<SharedOutcome<>> leave,
                                 std::function<void()> onCreated);
    QWidget *view();
    QCoro::Task<void> loadRequest(QString url);
    QCoro::Task<void> runJavaScript(QString script);
    QCoro::Task<QVariant> runJavaScriptReturningResult(QString script);
    std::optional<QString> currentUrl() const;
    QCoro::Task<void> clearCache();
    QCoro::Task<void> clearLocalStorage();
    void setJavaScriptMode() { }
    QCoro::Task<void> addJavaScriptChannel(QString name, std::function<void(QString)> handler);
    QCoro::Task<void> removeJavaScriptChannel(QString name);
    void setNavigationDelegate(TquNavigationDelegate delegate);
    QCoro::Task<void> dispose();

    // The engine, for windowsSchoolCookies; nullptr once disposed.
    TquWebEngine *engine() const;
    // Waits until `settled` holds, re-checking on each cookie change; false when it still does
    // not after the cookie time limit (or the browser went away).
    QCoro::Task<bool> waitForCookies(std::function<bool(const QList<QNetworkCookie> &)> settled);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Reads, writes and resets the browser's cookies of the school sites: "reset", "snapshot"
// (result: school origin → cookie text), "restore" (argument: that map), "messageSession"
// (argument: text).
QCoro::Task<QMap<QString, QString>> windowsSchoolCookies(QString operation, QVariant argument = {});

} // namespace zhixiu::campus
