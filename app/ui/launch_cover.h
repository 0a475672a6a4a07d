#pragma once

#include <QCoroTask>
#include <QWidget>

namespace zhixiu::ui {

class LaunchCompletion;

// A widget that covers the screens inside it while the application starts (the launch
// overlay). Screens wait for it to go before they start what the user should see first.
class LaunchCover : public QWidget
{
    Q_OBJECT

public:
    ~LaunchCover() override;

    bool isCompleted() const { return m_completed; }

    // Completes when the cover around `context` has gone, at once when there is none.
    static QCoro::Task<void> waitForCompletion(QWidget *context);

protected:
    explicit LaunchCover(QWidget *parent = nullptr);
    // The cover has gone; waiters resume from the event loop.
    void complete();

private:
    LaunchCompletion *m_completion;
    bool m_completed = false;
};

} // namespace zhixiu::ui
