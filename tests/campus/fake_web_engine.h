#pragma once

#include "await.h"
#include "campus/tqu_browser_controller.h"

#include <QCoreApplication>
#include <QObject>

#include <memory>

namespace zhixiu::testing {

// A web engine in memory: a cookie list that reports each change from the event loop, a page
// that is "created" once view() is asked for, and scripts answered by `answer`.
class FakeWebEngine : public campus::TquWebEngine
{
public:
    campus::TquWebEngineEvents events;
    QString folder;
    bool failStart = false;
    bool createOnView = true;
    bool answerScripts = true;
    // False: cookie changes are taken and never carried out, like a stuck store.
    bool applyCookies = true;
    // True: stopping the page fails, as a teardown that goes wrong.
    bool failStop = false;
    QVariant answer;
    QList<QNetworkCookie> jar;
    QUrl current;
    QList<QUrl> loaded;
    QStringList channels;
    int stops = 0;
    int cacheClears = 0;
    // Set when the engine is destroyed.
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);

    ~FakeWebEngine() override { *gone = true; }

    void start(const QString &path, campus::TquWebEngineEvents given) override
    {
        if (failStart)
            throw std::runtime_error("no engine");
        folder = path;
        events = std::move(given);
    }
    QWidget *view() override
    {
        if (createOnView && !m_viewed) {
            m_viewed = true;
            later([this] { events.created(); });
        }
        return nullptr;
    }
    void load(const QUrl &url) override { loaded << url; }
    void stop() override
    {
        ++stops;
        if (failStop)
            throw std::runtime_error("stop failed");
    }
    void runJavaScript(const QString &, std::function<void(const QVariant &)> done) override
    {
        if (answerScripts)
            later([this, done] { done(answer); });
    }
    QUrl url() const override { return current; }
    void clearHttpCache() override { ++cacheClears; }
    void addChannel(const QString &name) override { channels << name; }
    void removeChannel(const QString &name) override { channels.removeAll(name); }
    QList<QNetworkCookie> cookies() const override { return jar; }
    void setCookie(const QNetworkCookie &given, const QUrl &origin) override
    {
        if (!applyCookies)
            return;
        // As QtWebEngine keeps it: without a domain host-only for the origin (reported with the
        // bare host), with one a cookie for the whole domain (reported with a leading dot).
        QNetworkCookie cookie = given;
        if (cookie.domain().isEmpty())
            cookie.setDomain(origin.host());
        else if (!cookie.domain().startsWith(u'.'))
            cookie.setDomain(u'.' + cookie.domain());
        siteSets(cookie);
    }
    // A cookie the site set (host-only when its domain has no leading dot); the list stays
    // oldest first, as the engine's mirror.
    void siteSets(const QNetworkCookie &cookie)
    {
        jar.removeIf([&](const QNetworkCookie &c) { return c.hasSameIdentifier(cookie); });
        jar << cookie;
        changed();
    }
    void deleteAllCookies() override
    {
        if (!applyCookies)
            return;
        jar.clear();
        changed();
    }

    // Asks the controller about a navigation, as the engine would before a request.
    bool navigate(const QUrl &url, bool mainFrame = true) { return events.decide(url, mainFrame); }

private:
    void changed()
    {
        later([this] {
            if (events.cookiesChanged)
                events.cookiesChanged();
        });
    }
    // Engine events come from the event loop, never inside the controller's call; dropped
    // when the engine is gone.
    template<typename F> void later(F call)
    {
        QMetaObject::invokeMethod(&m_context, std::move(call), Qt::QueuedConnection);
    }

    QObject m_context;
    bool m_viewed = false;
};

// The text of the TquBrowserError the task ends with; empty when it succeeds.
template<typename T> QString browserFailure(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const campus::TquBrowserError &error) {
        return error.message();
    }
    return {};
}

// A controller over a FakeWebEngine whose page exists: the live campus browser (active()).
struct FakeBrowser
{
    FakeWebEngine *engine = nullptr;
    std::unique_ptr<campus::TquBrowserController> controller;
    std::shared_ptr<SharedOutcome<>> leave = std::make_shared<SharedOutcome<>>();

    explicit FakeBrowser(campus::TquBrowserOptions options = {})
    {
        auto made = std::make_unique<FakeWebEngine>();
        engine = made.get();
        controller
            = std::make_unique<campus::TquBrowserController>(std::move(made), std::move(options));
    }
    FakeBrowser &open()
    {
        campus::TquBrowserController *browser = controller.get();
        await(controller->initialize(leave, [browser] { browser->view(); }));
        return *this;
    }
    ~FakeBrowser()
    {
        if (controller)
            await(controller->dispose());
    }
};

} // namespace zhixiu::testing
