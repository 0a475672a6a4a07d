#pragma once

#include "api_request.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace zhixiu::devserver {

class AccountStorage;
class ApiServer;
class Conversation;

// Replies through the user's own model endpoint. An account that routed its replies there gets
// a model job for each user message (an OpenAI-style chat payload with the conversation); its
// signed-in devices fetch jobs, run them against the endpoint with a key the service never sees,
// and post the results back; a result becomes the companion's reply. A job without a result in
// time is withdrawn. "sync.ready" tells whether a job is pending and whether a device is there.
class ModelJobs : public QObject
{
    Q_OBJECT

public:
    // A device that has not asked for a job this long no longer counts as there.
    static constexpr qint64 devicePresenceMs = 10'000;

    ModelJobs(Conversation &conversation, AccountStorage &accounts, int jobTimeoutMs,
              QObject *parent = nullptr);

    bool routed(qint64 accountId);

    void registerRoutes(ApiServer &server);
    // "/api/test/model-jobs" (enqueue), "/api/test/model-jobs/{id}/withdraw",
    // "/api/test/model-results" (what devices delivered) and "/api/test/model-devices" (the
    // devices that asked for jobs and have not detached).
    void registerTestRoutes(ApiServer &server);
    // The OpenAI-style demo endpoint under "/demo-model/v1": any bearer key, a short fixed reply.
    static void registerDemoEndpoint(ApiServer &server);

private:
    struct Job
    {
        QString id;
        QString timelineId;
        // The user message the job answers; none for jobs made by the test control.
        std::optional<QString> messageId;
        Json payload;
        Json claim;
    };

    void userMessage(qint64 accountId, const QString &timelineId, const QString &messageId);
    QString enqueue(qint64 accountId, Job job);
    Json next(qint64 accountId, const QString &device);
    void deliver(qint64 accountId, const QString &jobId, const Json &result);
    bool withdraw(qint64 accountId, const QString &jobId);
    void route(qint64 accountId, bool enabled);
    void publish(qint64 accountId);
    Json conversationPayload(qint64 accountId);

    Conversation &m_conversation;
    AccountStorage &m_accounts;
    int m_jobTimeoutMs;
    // Per account, oldest first; the first is the one handed out.
    QHash<qint64, QList<Job>> m_jobs;
    // Per account, each device's last request for a job.
    QHash<qint64, QHash<QString, qint64>> m_devices;
    QHash<qint64, QList<Json>> m_delivered;
};

} // namespace zhixiu::devserver
