#pragma once

#include "channel/device_channel.h"
#include "platform/preferences.h"

#include <QCoroTask>
#include <QDialog>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QCheckBox;

namespace zhixiu {

// What closing the main window does. Stored and answered by its name.
enum class WindowsCloseBehavior { Ask, Background, Exit };

QString windowsCloseBehaviorName(WindowsCloseBehavior behavior);

// The process-wide close behaviour; the settings screen shows and changes it.
class WindowsCloseBehaviorStore : public QObject
{
    Q_OBJECT
public:
    static WindowsCloseBehaviorStore &instance();

    WindowsCloseBehavior value() const { return m_value; }
    // Where "zhixiu.windows.closeBehavior" lives; set once at start.
    void setPreferences(std::shared_ptr<platform::Preferences> preferences);

Q_SIGNALS:
    void changed();

private:
    friend QCoro::Task<void> restoreWindowsCloseBehavior();
    friend QCoro::Task<void> setWindowsCloseBehavior(WindowsCloseBehavior behavior);
    void set(WindowsCloseBehavior value);

    WindowsCloseBehavior m_value = WindowsCloseBehavior::Ask;
    std::shared_ptr<platform::Preferences> m_preferences;
};

WindowsCloseBehavior windowsCloseBehavior();

// Reads the stored name; a missing or unknown one (say, from a newer version) is Ask.
QCoro::Task<void> restoreWindowsCloseBehavior();

class CloseBehaviorNotSaved : public std::runtime_error
{
public:
    CloseBehaviorNotSaved();
};

// Takes the new value only once the store has confirmed the write; throws
// CloseBehaviorNotSaved ("关窗设置未保存") otherwise.
QCoro::Task<void> setWindowsCloseBehavior(WindowsCloseBehavior behavior);

// The widget over which the close dialog opens, whatever screen is shown; the app root points
// it at its navigator. Empty while there is none.
QPointer<QWidget> &windowsNavigatorKey();

// "关闭芷岫": asks what closing does, and whether to remember it.
class WindowsCloseDialog : public QDialog
{
    Q_OBJECT
public:
    explicit WindowsCloseDialog(QWidget *parent);

    // None when closed without a choice.
    std::optional<WindowsCloseBehavior> choice() const { return m_choice; }
    bool remember() const;

private:
    void choose(WindowsCloseBehavior behavior);

    std::optional<WindowsCloseBehavior> m_choice;
    QCheckBox *m_remember;
};

// "exit", "background" or "cancel": the stored choice, or the dialog's answer when the choice
// is Ask. A remembered answer is stored first; a failed write throws CloseBehaviorNotSaved.
QCoro::Task<QString> chooseWindowsClose();

// Answers the shell's "prepareClose" for the rest of the process. Before answering "exit" it
// takes the UI down (replaceUi), runs the exit steps in order, each within stepLimit, and
// waits up to holdLimit for the exit holds (service/exit_holds.h).
class WindowsExitHandler : public QObject
{
    Q_OBJECT
public:
    using Step = std::function<QCoro::Task<void>()>;

    static constexpr std::chrono::milliseconds stepLimit {3'000};
    static constexpr std::chrono::milliseconds holdLimit {4'000};

    WindowsExitHandler(channel::Messenger &messenger, std::function<void()> replaceUi,
                       QObject *parent = nullptr);

    // Work that must end before the process does, run after the UI is gone (finishing the
    // campus records, the campus browser, the notification service).
    void addExitStep(Step step);

private:
    QCoro::Task<void> answer(bool fromTray, channel::ReplyCallback reply);
    QCoro::Task<void> shutDown();

    std::function<void()> m_replaceUi;
    std::vector<Step> m_steps;
};

// Installs the one handler of the process, parented to the messenger.
WindowsExitHandler *installWindowsExitHandler(channel::Messenger &messenger,
                                              std::function<void()> replaceUi);

} // namespace zhixiu
