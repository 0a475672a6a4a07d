#pragma once

#include "models/model_job_log.h"
#include "models/model_profile.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "service/chat_client.h"
#include "service/chat_timers.h"
#include "service/shared_outcome.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace zhixiu {

// The device's worker for the service's model jobs: keeps the user's two endpoint profiles
// and the on/off switch in the secure store, polls the service for jobs while switched on,
// runs each job against the selected endpoint with the user's key and posts the result back.
// The key goes to that endpoint only. UI thread only; tells its listeners through changed().
class PersonalModels : public QObject, public PersonalModelsSeam
{
    Q_OBJECT

public:
    using json = nlohmann::ordered_json;
    using Profiles = std::map<QString, ModelProfile>;

    static constexpr std::chrono::milliseconds pollInterval {2'000};
    static constexpr std::chrono::milliseconds jobTimeLimit {240'000};
    // An endpoint's answer is cut off past this, so its result stays below what the service
    // takes in one post.
    static constexpr qint64 answerLimit = 512 * 1024;

    // The two profiles, with the preset endpoints of DeepSeek and of the university.
    static Profiles presets();

    PersonalModels(ChatClient *client, std::shared_ptr<platform::SecureStore> secureStore,
                   std::shared_ptr<platform::Preferences> preferences,
                   std::shared_ptr<platform::SecureRandom> random,
                   std::shared_ptr<ChatTimers> timers = std::make_shared<ChatTimers>());
    ~PersonalModels() override;

    const Profiles &profiles() const { return m_profiles; }
    // The screen hands over its edited copies before saving and puts the old map back when the
    // save fails.
    void setProfiles(Profiles profiles);
    QString selected() const { return m_selected; }
    bool enabled() const override { return m_enabled; }
    QString status() const { return m_status; }
    QString deviceId() const { return m_deviceId; }
    std::optional<QString> storageKey() const { return m_storageKey; }
    std::optional<QString> runningJobId() const { return m_runningJobId; }
    bool disposed() const { return m_disposed; }
    // This timeline's job log; none before initialize.
    const ModelJobLog *jobLog() const { return m_log ? &*m_log : nullptr; }
    // The local day of the worker's clock, which the log's tally and the limit go by.
    QDate today() const;
    // The selected profile's daily token limit is reached: no new job until local midnight.
    bool limitReached() const;

    // One minimal chat-completions request to the profile's endpoint with its key, under the
    // limits of a job, through http (deleting it aborts the request); the outcome in words for
    // the screen. Nothing goes to the service.
    static QCoro::Task<QString> testConnection(QNetworkAccessManager *http, ModelProfile profile);

    // Loads the stored record of the timeline and starts polling. Only the first call's
    // timeline counts; every call gets that start's result. A start that failed is forgotten,
    // so the next call tries again.
    QCoro::Task<void> initialize(QString timelineId);
    // One pass: deliver finished results, ask for a job, start or withdraw one.
    QCoro::Task<void> poll();
    // Stores the switch and the profile under id, then tells the service where replies go.
    // FormatError or StateError for what the user can correct; the route's failure otherwise,
    // after the stored record has been put back.
    QCoro::Task<void> save(bool enabled, QString id, ModelProfile profile);
    // Tells the service this device no longer takes jobs (when switched on). Polling stops
    // first and stays stopped until resume().
    QCoro::Task<void> detach() override;
    // Polls again after a detach, when the sign-out it was part of did not go through.
    void resume();
    // Switches off and deletes this origin's stored records, keys included.
    QCoro::Task<void> clear();
    void dispose() override;

Q_SIGNALS:
    void changed();

private:
    // Completing it aborts the running job's request: the job's own network manager goes.
    struct CancelSignal
    {
        bool completed = false;
        QPointer<QNetworkAccessManager> http;
        void complete();
    };

    QCoro::Task<void> start(QString timelineId);
    void adopt(const QString &record);
    QCoro::Task<void> deliver();
    void takeJob(const json &answer);
    QCoro::Task<void> run(json job, QString profileId, ModelProfile profile,
                          std::shared_ptr<CancelSignal> cancel);
    QCoro::Task<json> ask(const json &job, const ModelProfile &profile, QNetworkAccessManager *http,
                          int *status);
    void cancelRunning();
    void notify();
    bool hasResult(const QString &jobId) const;
    ChatClient &client() const;
    // Preference keys noting which stored records exist (their names are not secret), so a
    // sign-out also finds those of earlier timelines.
    QString noteKey(const QString &storageKey) const;
    QString notePrefix() const;
    QString logKey(const QString &timelineId) const;

    QPointer<ChatClient> m_client;
    std::shared_ptr<platform::SecureStore> m_secureStore;
    std::shared_ptr<platform::Preferences> m_preferences;
    std::shared_ptr<ChatTimers> m_timers;
    QString m_deviceId;
    Profiles m_profiles;
    QString m_selected = QStringLiteral("tqu");
    bool m_enabled = false;
    QString m_status;
    std::optional<QString> m_storageKey;
    QTimer m_pollTimer;
    bool m_disposed = false;
    bool m_polling = false;
    bool m_saving = false;
    bool m_detached = false;
    std::optional<QString> m_runningJobId;
    std::shared_ptr<CancelSignal> m_cancel;
    // Finished jobs not yet delivered, oldest first.
    std::vector<std::pair<QString, json>> m_results;
    std::unique_ptr<SharedOutcome<>> m_start;
    std::optional<ModelJobLog> m_log;
};

} // namespace zhixiu
