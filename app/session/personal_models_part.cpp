#include "session/personal_models_part.h"

#include "service/chat_store.h"
#include "service/detached_task.h"
#include "session/log.h"

namespace zhixiu {

namespace {

// The store does not wait for the worker, and a failed start is tried again with the next
// timeline or when the screen opens.
QCoro::Task<void> startQuietly(QPointer<PersonalModels> worker, QString timelineId)
{
    if (!worker)
        co_return;
    try {
        QCoro::Task<void> starting = worker->initialize(timelineId);
        co_await starting;
    } catch (...) {
        qCDebug(lcSession) << "model worker start failed:" << currentErrorKind();
    }
}

} // namespace

PersonalModelsPart::PersonalModelsPart(std::shared_ptr<PersonalModels> worker, ChatStore &store)
    : m_worker(std::move(worker))
{
    PersonalModels *raw = m_worker.get();
    QObject::connect(&store, &ChatStore::timelineKnown, raw, [raw](const QString &timelineId) {
        runDetached(startQuietly(raw, timelineId));
    });
    QObject::connect(&store, &ChatStore::modelJobPending, raw, [raw] { runDetached(raw->poll()); });
}

QCoro::Task<void> PersonalModelsPart::detach()
{
    // A copy: the session may drop this part while the call is out.
    const std::shared_ptr<PersonalModels> worker = m_worker;
    QCoro::Task<void> detaching = worker->detach();
    co_await detaching;
}

void PersonalModelsPart::stayed()
{
    m_worker->resume();
}

QCoro::Task<void> PersonalModelsPart::signOut(bool expired)
{
    // After an expired sign-in the profiles and keys stay for the next one.
    if (expired)
        co_return;
    const std::shared_ptr<PersonalModels> worker = m_worker;
    QCoro::Task<void> clearing = worker->clear();
    co_await clearing;
}

} // namespace zhixiu
