#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QWidget;

namespace zhixiu::ui {

// Shows `text` as a transient notice floating at the bottom of the top-level window that holds
// `anyWidgetInWindow`. It replaces the notice already shown there, follows the window's size,
// closes with its close button ("notice-close") and by itself after noticeDuration().
// Widgets: "notice" (the notice), "notice-text" (its label), "notice-close".
void showNotice(QWidget *anyWidgetInWindow, const QString &text);

// A button on a notice ("notice-action"). A notice with an action stays until it is closed or
// the action is used; using it closes the notice, then runs `run`.
struct NoticeAction
{
    QString text;
    std::function<void()> run;
};
void showNotice(QWidget *anyWidgetInWindow, const QString &text, NoticeAction action);

// The notice width for a window this wide: fixed on wide windows, else none (full width less
// the side margins).
std::optional<int> noticeWidthFor(int windowWidth);

std::chrono::milliseconds noticeDuration();
// For tests: how long later notices stay.
void setNoticeDuration(std::chrono::milliseconds duration);

} // namespace zhixiu::ui
