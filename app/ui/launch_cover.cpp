#include "ui/launch_cover.h"

#include <QCoroSignal>
#include <QTimer>

namespace zhixiu::ui {

// Completed once, when the cover has gone; outlives the cover so that waiters resume after it
// has been torn down, never inside its destructor.
class LaunchCompletion : public QObject
{
    Q_OBJECT

public:
    void complete()
    {
        Q_EMIT completed();
        // Waiters resume through queued calls; the deletion queues up behind them.
        QMetaObject::invokeMethod(this, &QObject::deleteLater, Qt::QueuedConnection);
    }

Q_SIGNALS:
    void completed();
};

LaunchCover::LaunchCover(QWidget *parent)
    : QWidget(parent)
    , m_completion(new LaunchCompletion)
{ }

LaunchCover::~LaunchCover()
{
    if (!m_completed) {
        LaunchCompletion *completion = m_completion;
        QTimer::singleShot(0, completion, [completion] { completion->complete(); });
    }
}

void LaunchCover::complete()
{
    if (m_completed)
        return;
    m_completed = true;
    m_completion->complete();
}

QCoro::Task<void> LaunchCover::waitForCompletion(QWidget *context)
{
    LaunchCover *cover = nullptr;
    for (QWidget *widget = context; widget && !cover; widget = widget->parentWidget())
        cover = qobject_cast<LaunchCover *>(widget);
    if (!cover || cover->m_completed)
        co_return;
    co_await qCoro(cover->m_completion, &LaunchCompletion::completed);
}

} // namespace zhixiu::ui

#include "launch_cover.moc"
