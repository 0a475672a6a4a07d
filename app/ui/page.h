#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace zhixiu::ui {

class AppBar;
class Navigator;

// A screen pushed on top of the navigator: an app bar with a back button ("page-back") over a
// body. The back button and Escape go back, unless the page's pop guard refuses.
class Page : public QWidget
{
    Q_OBJECT

public:
    // Answers whether the page may go now (for example after asking about unsaved edits).
    using PopGuard = std::function<QCoro::Task<bool>()>;

    explicit Page(const QString &title, QWidget *parent = nullptr);

    AppBar *appBar() const { return m_appBar; }
    QVBoxLayout *body() const { return m_body; }

    void setPopGuard(PopGuard guard) { m_popGuard = std::move(guard); }
    // Asks the pop guard whether the page may go, without closing it: true without a guard,
    // false while the guard is already asking.
    QCoro::Task<bool> mayClose();
    // What the back button and Escape do: asks the pop guard, then closes.
    void goBack();
    // Closes with a result, which the navigator's push() returns.
    void finish(QVariant result);
    // Takes the page off the navigator and deletes it later, without asking the guard.
    void close();

    const std::optional<QVariant> &result() const { return m_result; }
    // The page has been closed and is on its way out.
    bool isClosed() const { return m_closed; }
    // The navigator the page was pushed on; none before that.
    Navigator *navigator() const;

Q_SIGNALS:
    void closed();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class Navigator;
    QCoro::Task<void> askThenClose();

    AppBar *m_appBar;
    QVBoxLayout *m_body;
    PopGuard m_popGuard;
    QPointer<Navigator> m_navigator;
    std::optional<QVariant> m_result;
    bool m_asking = false;
    bool m_closed = false;
};

} // namespace zhixiu::ui
