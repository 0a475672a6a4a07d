#include "service/detached_task.h"

#include "service/beta_diagnostics.h"
#include "service/errors.h"
#include "service/log.h"

#include <exception>

namespace zhixiu {

namespace {

void reportUnhandled(const QString &kind)
{
    qCWarning(lcService) << "detached work failed:" << kind;
    if (auto *recorder = BetaDiagnostics::current())
        recorder->record({{"event", "unhandled_error"}, {"error_type", kind.toStdString()}});
}

QCoro::Task<void> guard(QCoro::Task<void> task)
{
    try {
        co_await task;
    } catch (const std::exception &error) {
        reportUnhandled(errorKindName(error));
    } catch (...) {
        reportUnhandled(QStringLiteral("unknown"));
    }
}

} // namespace

void runDetached(QCoro::Task<void> task)
{
    // The guard's own task is dropped at once; its frame frees itself when the work ends.
    guard(std::move(task));
}

} // namespace zhixiu
