#include "ui/navigator.h"

#include "platform/awaiting.h"
#include "ui/page.h"

#include <QApplication>

#include <memory>

namespace zhixiu::ui {

Navigator::Navigator(QWidget *parent)
    : QStackedWidget(parent)
{
    setObjectName(QStringLiteral("navigator"));
}

void Navigator::setRoot(QWidget *screen)
{
    m_root = screen;
    insertWidget(0, screen);
    if (count() == 1)
        setCurrentWidget(screen);
}

QCoro::Task<std::optional<QVariant>> Navigator::push(Page *page)
{
    page->m_navigator = this;
    auto result = std::make_shared<std::optional<QVariant>>();
    // Read while the page still exists: the waiter below resumes later, from the event loop.
    connect(page, &Page::closed, page, [page, result] { *result = page->result(); });
    addWidget(page);
    setCurrentWidget(page);
    page->setFocus();
    co_await platform::emittedOrGone(page, &Page::closed);
    co_return *result;
}

QList<Page *> Navigator::pages() const
{
    QList<Page *> out;
    for (int i = 0; i < count(); ++i) {
        if (auto *page = qobject_cast<Page *>(widget(i)))
            out << page;
    }
    return out;
}

void Navigator::closeAll()
{
    const QList<Page *> open = pages();
    for (auto it = open.crbegin(); it != open.crend(); ++it)
        (*it)->close();
}

QCoro::Task<bool> Navigator::mayCloseAll()
{
    QList<QPointer<Page>> open;
    for (Page *page : pages())
        open.prepend(page);
    for (const QPointer<Page> &page : open) {
        if (page && !page->isClosed() && !co_await page->mayClose())
            co_return false;
    }
    co_return true;
}

void Navigator::remove(Page *page)
{
    const bool wasCurrent = currentWidget() == page;
    QWidget *focused = QApplication::focusWidget();
    const bool hadFocus = focused && (focused == page || page->isAncestorOf(focused));
    removeWidget(page);
    if (!wasCurrent || count() == 0)
        return;
    setCurrentIndex(count() - 1);
    // Left where it was, the focus would fall on whatever the stack finds next (often the
    // button that opened the page, so the next Space opens it again). The screen below names
    // where typing goes on through its focus proxy.
    if (hadFocus || !QApplication::focusWidget())
        currentWidget()->setFocus(Qt::OtherFocusReason);
}

} // namespace zhixiu::ui
