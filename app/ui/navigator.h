#pragma once

#include <QCoroTask>
#include <QList>
#include <QStackedWidget>
#include <QVariant>

#include <optional>

namespace zhixiu::ui {

class Page;

// The window's stack of screens: the first screen at the bottom, pages pushed on top of it.
// Screens get it by constructor and push through it. When a page goes, the keyboard focus goes
// to the screen below it, that is to its focus proxy: a screen sets one to say where typing
// continues (the conversation screen: its input).
class Navigator : public QStackedWidget
{
    Q_OBJECT

public:
    explicit Navigator(QWidget *parent = nullptr);

    // The first screen; it is never popped.
    void setRoot(QWidget *screen);
    QWidget *root() const { return m_root; }

    // Shows `page` on top and completes once it has gone: with the value it finished with, or
    // none when it went back, was closed or was deleted.
    QCoro::Task<std::optional<QVariant>> push(Page *page);

    // The pushed pages, bottom first.
    QList<Page *> pages() const;
    // Closes every pushed page without asking their guards (sign-out).
    void closeAll();
    // Whether every pushed page may go (the window is closing): asks their guards, top first,
    // and gives false at the first that keeps its page.
    QCoro::Task<bool> mayCloseAll();

private:
    friend class Page;
    // Takes a closing page off the stack and shows the one below it.
    void remove(Page *page);

    QWidget *m_root = nullptr;
};

} // namespace zhixiu::ui
