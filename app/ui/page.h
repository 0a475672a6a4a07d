#pragma once

#include <QCoroTask>
#include <QWidget>

class QVBoxLayout;

namespace zhixiu::ui {

class AppBar;

// A screen pushed on top of the navigator: an app bar with a back button ("page-back") over a
// body. The back button and Escape close it.
class Page : public QWidget
{
    Q_OBJECT

public:
    explicit Page(const QString &title, QWidget *parent = nullptr);

    AppBar *appBar() const { return m_appBar; }
    QVBoxLayout *body() const { return m_body; }

    // Takes the page off the navigator and deletes it later.
    void close();

Q_SIGNALS:
    void closed();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    AppBar *m_appBar;
    QVBoxLayout *m_body;
    bool m_closed = false;
};

// Pushes `page` on top of the navigator (the QStackedWidget named "navigator") that holds
// `context`, and completes when the page has been closed. Without a navigator the page opens
// as a window of its own over `context`'s window.
QCoro::Task<void> pushPage(QWidget *context, Page *page);

} // namespace zhixiu::ui
