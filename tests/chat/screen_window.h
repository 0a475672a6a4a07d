#pragma once

#include "chat/chat_page.h"
#include "ui/navigator.h"

#include <QVBoxLayout>

namespace zhixiu::testing {

inline QCoro::Task<void> noSignOut()
{
    co_return;
}

// Shows the conversation screen of `session` in `window` the way the sign-in gate places it:
// the first screen of a navigator. The screen goes with the window.
inline ChatPage *openScreen(QWidget &window, Session &session)
{
    window.resize(900, 700);
    auto *layout = new QVBoxLayout(&window);
    auto *navigator = new ui::Navigator(&window);
    layout->addWidget(navigator);
    auto *page = new ChatPage(session, *navigator, &noSignOut);
    navigator->setRoot(page);
    window.show();
    return page;
}

} // namespace zhixiu::testing
