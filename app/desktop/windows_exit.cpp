#include "desktop/windows_exit.h"

#include "platform/awaiting.h"
#include "service/detached_task.h"
#include "service/exit_holds.h"
#include "ui/buttons.h"
#include "ui/navigator.h"
#include "ui/page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoroSignal>
#include <QCoroTimer>

#include <array>

namespace zhixiu {

using channel::MethodResult;

namespace {

const QString behaviorKey = QStringLiteral("zhixiu.windows.closeBehavior");

constexpr std::array behaviors {WindowsCloseBehavior::Ask, WindowsCloseBehavior::Background,
                                WindowsCloseBehavior::Exit};

// Tells a waiter that a detached task ended.
class Latch : public QObject
{
    Q_OBJECT
public:
    bool done = false;
    void finish()
    {
        done = true;
        Q_EMIT finished();
    }
Q_SIGNALS:
    void finished();
};

QCoro::Task<void> runToLatch(QCoro::Task<void> task, std::shared_ptr<Latch> latch)
{
    try {
        co_await task;
    } catch (...) {
        // A step that fails must not stop the ones after it.
    }
    latch->finish();
}

// Waits for task, but no longer than limit; a task still running then is left to itself.
QCoro::Task<void> finishWithin(QCoro::Task<void> task, std::chrono::milliseconds limit)
{
    auto latch = std::make_shared<Latch>();
    runDetached(runToLatch(std::move(task), latch));
    if (!latch->done)
        co_await qCoro(latch.get(), &Latch::finished, limit);
}

} // namespace

QString windowsCloseBehaviorName(WindowsCloseBehavior behavior)
{
    switch (behavior) {
    case WindowsCloseBehavior::Background:
        return QStringLiteral("background");
    case WindowsCloseBehavior::Exit:
        return QStringLiteral("exit");
    case WindowsCloseBehavior::Ask:
        break;
    }
    return QStringLiteral("ask");
}

WindowsCloseBehaviorStore &WindowsCloseBehaviorStore::instance()
{
    static WindowsCloseBehaviorStore store;
    return store;
}

void WindowsCloseBehaviorStore::setPreferences(std::shared_ptr<platform::Preferences> preferences)
{
    m_preferences = std::move(preferences);
}

void WindowsCloseBehaviorStore::set(WindowsCloseBehavior value)
{
    if (value == m_value)
        return;
    m_value = value;
    Q_EMIT changed();
}

WindowsCloseBehavior windowsCloseBehavior()
{
    return WindowsCloseBehaviorStore::instance().value();
}

QCoro::Task<void> restoreWindowsCloseBehavior()
{
    WindowsCloseBehaviorStore &store = WindowsCloseBehaviorStore::instance();
    WindowsCloseBehavior restored = WindowsCloseBehavior::Ask;
    if (store.m_preferences) {
        const std::optional<QString> name = store.m_preferences->string(behaviorKey);
        for (const WindowsCloseBehavior behavior : behaviors) {
            if (name && *name == windowsCloseBehaviorName(behavior)) {
                restored = behavior;
                break;
            }
        }
    }
    store.set(restored);
    co_return;
}

CloseBehaviorNotSaved::CloseBehaviorNotSaved()
    : std::runtime_error("关窗设置未保存")
{ }

QCoro::Task<void> setWindowsCloseBehavior(WindowsCloseBehavior behavior)
{
    WindowsCloseBehaviorStore &store = WindowsCloseBehaviorStore::instance();
    if (!store.m_preferences
        || !store.m_preferences->setString(behaviorKey, windowsCloseBehaviorName(behavior)))
        throw CloseBehaviorNotSaved();
    store.set(behavior);
    co_return;
}

QPointer<QWidget> &windowsNavigatorKey()
{
    static QPointer<QWidget> key;
    return key;
}

WindowsCloseDialog::WindowsCloseDialog(QWidget *parent)
    : QDialog(parent)
    , m_remember(new QCheckBox(QStringLiteral("记住选择"), this))
{
    setObjectName(QStringLiteral("close-dialog"));
    setWindowTitle(QStringLiteral("关闭芷岫"));
    setWindowModality(Qt::WindowModal);

    auto *message = new QLabel(QStringLiteral("留在后台，收到新消息时通知你。"), this);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);

    m_remember->setObjectName(QStringLiteral("close-dialog-remember"));
    m_remember->setChecked(true);
    m_remember->setAccessibleDescription(QStringLiteral("可在设置 → 外观中修改"));
    auto *hint = new QLabel(QStringLiteral("可在设置 → 外观中修改"), this);
    hint->setTextFormat(Qt::PlainText);
    hint->setIndent(24);

    auto *cancel = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("close-dialog-cancel"));
    auto *exit = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("退出"), this);
    exit->setObjectName(QStringLiteral("close-dialog-exit"));
    auto *background = ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("留在后台"), this);
    background->setObjectName(QStringLiteral("close-dialog-background"));
    background->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(exit, &QPushButton::clicked, this, [this] { choose(WindowsCloseBehavior::Exit); });
    connect(background, &QPushButton::clicked, this,
            [this] { choose(WindowsCloseBehavior::Background); });

    auto *actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(cancel);
    actions->addWidget(exit);
    actions->addWidget(background);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addSpacing(8);
    layout->addWidget(m_remember);
    layout->addWidget(hint);
    layout->addSpacing(8);
    layout->addLayout(actions);
    background->setFocus();
}

bool WindowsCloseDialog::remember() const
{
    return m_remember->checkState() == Qt::Checked;
}

void WindowsCloseDialog::choose(WindowsCloseBehavior behavior)
{
    m_choice = behavior;
    accept();
}

QCoro::Task<QString> chooseWindowsClose()
{
    if (const WindowsCloseBehavior stored = windowsCloseBehavior();
        stored != WindowsCloseBehavior::Ask)
        co_return windowsCloseBehaviorName(stored);
    const QPointer<QWidget> host = windowsNavigatorKey();
    if (!host)
        co_return QStringLiteral("cancel");
    QPointer<WindowsCloseDialog> dialog = new WindowsCloseDialog(host);
    dialog->open();
    // Also ends when the dialog goes away with its screen.
    co_await platform::emittedOrGone(dialog.data(), &QDialog::finished);
    if (!dialog)
        co_return QStringLiteral("cancel");
    const std::optional<WindowsCloseBehavior> choice = dialog->choice();
    const bool remember = dialog->remember();
    dialog->deleteLater();
    if (!choice)
        co_return QStringLiteral("cancel");
    if (remember)
        co_await setWindowsCloseBehavior(*choice);
    co_return windowsCloseBehaviorName(*choice);
}

WindowsExitHandler::WindowsExitHandler(channel::Messenger &messenger,
                                       std::function<void()> replaceUi, QObject *parent)
    : QObject(parent)
    , m_replaceUi(std::move(replaceUi))
{
    auto *device = messenger.channel(channel::Messenger::Side::App,
                                     QString::fromLatin1(channel::deviceChannelName));
    device->setMethodCallHandler(
        [this](const QString &method, const QVariant &argument, channel::ReplyCallback reply) {
            if (method != QLatin1String("prepareClose")) {
                reply(MethodResult::notImplemented());
                return;
            }
            runDetached(answer(argument.toBool(), std::move(reply)));
        });
}

void WindowsExitHandler::addExitStep(Step step)
{
    m_steps.push_back(std::move(step));
}

QCoro::Task<void> WindowsExitHandler::answer(bool fromTray, channel::ReplyCallback reply)
{
    QPointer<WindowsExitHandler> self(this);
    QString decision = QStringLiteral("exit");
    if (!fromTray) {
        try {
            decision = co_await chooseWindowsClose();
        } catch (const std::exception &error) {
            // The window stays open.
            reply(MethodResult::error(QStringLiteral("prepareClose"),
                                      QString::fromUtf8(error.what())));
            co_return;
        }
    }
    // Screens holding unsaved edits ask first; the tray's "退出芷岫" does not wait for them.
    if (decision == QLatin1String("exit") && !fromTray) {
        QPointer<ui::Navigator> navigator
            = qobject_cast<ui::Navigator *>(windowsNavigatorKey().data());
        if (navigator && !co_await navigator->mayCloseAll())
            decision = QStringLiteral("cancel");
    }
    if (decision == QLatin1String("exit") && self)
        co_await shutDown();
    reply(MethodResult::success(decision));
}

QCoro::Task<void> WindowsExitHandler::shutDown()
{
    QPointer<WindowsExitHandler> self(this);
    // From here on the answer is "exit" whatever happens: a kept window would be blank.
    m_replaceUi();
    // Lets the screens' deferred deletions and the empty frame happen first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    const std::vector<Step> steps = m_steps;
    for (const Step &step : steps)
        co_await finishWithin(step(), stepLimit);
    co_await exitHoldsReleased(holdLimit);
}

WindowsExitHandler *installWindowsExitHandler(channel::Messenger &messenger,
                                              std::function<void()> replaceUi)
{
    return new WindowsExitHandler(messenger, std::move(replaceUi), &messenger);
}

} // namespace zhixiu

#include "windows_exit.moc"
