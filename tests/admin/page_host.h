/*
 * Builds the session and window that a page test needs and takes them down again. start() has to
 * come first, because show() pushes onto the navigator it creates; after reset() another start()
 * builds everything anew.
 */
#pragma once

#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "session/session.h"
#include "ui/navigator.h"
#include "ui/page.h"

#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace zhixiu::testing {

// A window with a navigator, and a session whose client is signed in to base with token, for
// the administrators' pages.
struct PageHost
{
    std::unique_ptr<Session> session;
    std::unique_ptr<QWidget> window;
    // Belongs to the window, so it is valid between start() and reset() and not afterwards.
    ui::Navigator *navigator = nullptr;

    Session &start(const MemoryPlatform &platform, const QUrl &base, const QString &token,
                   int width = 1100)
    {
        auto *client = new ChatClient(platform.random, base);
        client->restoreSignIn(token);
        session = std::make_unique<Session>(platform.platform(), client);
        window = std::make_unique<QWidget>();
        window->resize(width, 860);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new ui::Navigator(window.get());
        layout->addWidget(navigator);
        navigator->setRoot(new QWidget);
        return *session;
    }

    void show(ui::Page *page)
    {
        runDetached(navigator->push(page));
        window->show();
    }

    void reset()
    {
        // The window goes first, because its pages may hold a reference to the session.
        window.reset();
        session.reset();
    }
};

} // namespace zhixiu::testing
