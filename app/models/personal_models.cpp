#include "models/personal_models.h"

#include "models/log.h"
#include "service/detached_task.h"
#include "service/http_exchange.h"

#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QUrl>

#include <cstdio>
#include <exception>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

const QString customId = QStringLiteral("custom");
const QString tquId = QStringLiteral("tqu");

QString noKeyText()
{
    return QStringLiteral("请先在本机填写个人密钥");
}

QString limitText()
{
    return QStringLiteral("今日已达到 token 上限，明天自动恢复");
}

// A preset's origin: the built-in one, unless the environment names another that a profile
// would accept (development against a local endpoint).
QString presetOrigin(const char *variable, const QString &builtIn)
{
    const QString value = qEnvironmentVariable(variable).trimmed();
    if (value.isEmpty())
        return builtIn;
    const QUrl url(value, QUrl::StrictMode);
    const bool bare = url.path().isEmpty() || url.path() == QLatin1String("/");
    try {
        ModelProfile {value, QString(), QString()}.endpoint();
        if (bare)
            return url.adjusted(QUrl::StripTrailingSlash).toString();
    } catch (const FormatError &) { }
    std::fprintf(stderr, "%s 被忽略：只接受 https 源，或回环地址上的 http 源\n", variable);
    return builtIn;
}

// Clears the saving flag however save() ends, unless the worker is gone.
struct SavingFlag
{
    QPointer<PersonalModels> worker;
    bool *flag;
    ~SavingFlag()
    {
        if (worker)
            *flag = false;
    }
};

} // namespace

PersonalModels::Profiles PersonalModels::presets()
{
    const QString model = QStringLiteral("deepseek-flash");
    const QString format = QStringLiteral("deepseek");
    const QString deepseek
        = presetOrigin("ZHIXIU_DEEPSEEK_ORIGIN", QStringLiteral("https://api.deepseek.com"));
    const QString tqu
        = presetOrigin("ZHIXIU_TQU_MODEL_ORIGIN", QStringLiteral("https://ai.tangqing.edu.cn"));
    return {{customId, ModelProfile {deepseek + QStringLiteral("/v1"), model, QString(), format}},
            {tquId, ModelProfile {tqu + QStringLiteral("/v1"), model, QString(), format}}};
}

PersonalModels::PersonalModels(ChatClient *client,
                               std::shared_ptr<platform::SecureStore> secureStore,
                               std::shared_ptr<platform::Preferences> preferences,
                               std::shared_ptr<platform::SecureRandom> random,
                               std::shared_ptr<ChatTimers> timers)
    : m_client(client)
    , m_secureStore(std::move(secureStore))
    , m_preferences(std::move(preferences))
    , m_timers(std::move(timers))
    , m_deviceId(QString::fromLatin1(random->bytes(12).toHex()))
    , m_profiles(presets())
{
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { runDetached(poll()); });
}

PersonalModels::~PersonalModels()
{
    dispose();
}

void PersonalModels::setProfiles(Profiles profiles)
{
    m_profiles = std::move(profiles);
}

ChatClient &PersonalModels::client() const
{
    if (!m_client)
        throw TransportError(QStringLiteral("网络客户端已关闭"));
    return *m_client;
}

void PersonalModels::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

QCoro::Task<void> PersonalModels::initialize(QString timelineId)
{
    if (m_disposed)
        co_return;
    if (m_start) {
        QCoro::Task<void> first = m_start->wait();
        co_await first;
        co_return;
    }
    QPointer<PersonalModels> self(this);
    m_start = std::make_unique<SharedOutcome<>>();
    std::exception_ptr failure;
    try {
        QCoro::Task<void> starting = start(timelineId);
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    // Gone or disposed meanwhile: the waiters have had their answer.
    if (!self || !m_start) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    if (failure) {
        // Forgotten, so that opening the screen again (or the next timeline) starts over.
        std::unique_ptr<SharedOutcome<>> failed = std::move(m_start);
        failed->fail(failure);
        std::rethrow_exception(failure);
    }
    m_start->succeed();
}

QCoro::Task<void> PersonalModels::start(QString timelineId)
{
    QPointer<PersonalModels> self(this);
    const QString key
        = QStringLiteral("zhixiu.models.") + client().origin() + QLatin1Char('.') + timelineId;
    const std::optional<QString> record = co_await m_secureStore->read(key);
    if (!self || m_disposed)
        co_return;
    m_storageKey = key;
    m_log.emplace(m_preferences, logKey(timelineId));
    if (!m_preferences->setBoolean(noteKey(key), true))
        qCWarning(lcModels) << "stored record not noted; a sign-out may leave it behind";
    if (record)
        adopt(*record);
    m_timers->start(m_pollTimer, ChatTimer::ModelPoll, pollInterval);
    QCoro::Task<void> first = poll();
    co_await first;
    if (self)
        notify();
}

// Takes what a stored record holds; members of the wrong type are passed over.
void PersonalModels::adopt(const QString &record)
{
    const std::optional<json> value = parseJson(record.toStdString());
    if (!value || !value->is_object()) {
        qCWarning(lcModels) << "stored record unreadable; presets kept";
        return;
    }
    const auto selected = value->find("selected");
    if (selected != value->end() && selected->is_string()) {
        const QString id = QString::fromStdString(selected->get<std::string>());
        if (m_profiles.contains(id))
            m_selected = id;
    }
    const auto enabled = value->find("enabled");
    m_enabled = enabled != value->end() && enabled->is_boolean() && enabled->get<bool>();
    const auto profiles = value->find("profiles");
    if (profiles == value->end() || !profiles->is_object())
        return;
    for (auto &[id, profile] : m_profiles) {
        const auto stored = profiles->find(id.toStdString());
        if (stored == profiles->end())
            continue;
        if (std::optional<ModelProfile> read = ModelProfile::fromJson(*stored))
            profile = *read;
    }
}

QCoro::Task<void> PersonalModels::poll()
{
    if (m_disposed || m_detached || !m_enabled || m_polling || m_saving || !m_storageKey)
        co_return;
    QPointer<PersonalModels> self(this);
    m_polling = true;
    const auto selected = m_profiles.find(m_selected);
    if (selected == m_profiles.end() || selected->second.key.trimmed().isEmpty()) {
        m_status = noKeyText();
    } else {
        try {
            QCoro::Task<void> delivering = deliver();
            co_await delivering;
            if (!self)
                co_return;
            if (limitReached()) {
                // Not even asked for: a job taken and left would only wait for its time-out.
                m_status = limitText();
            } else {
                const json body = {{"device", m_deviceId.toStdString()}};
                QCoro::Task<json> asking
                    = client().request(QStringLiteral("/api/models/next"), body);
                const json answer = co_await asking;
                if (!self)
                    co_return;
                if (m_disposed) {
                    m_polling = false;
                    co_return;
                }
                takeJob(answer);
            }
        } catch (...) {
            if (!self)
                co_return;
            qCDebug(lcModels) << "poll failed:" << currentErrorKind();
            m_status = QStringLiteral("等待恢复与芷岫的连接");
        }
    }
    m_polling = false;
    notify();
}

void PersonalModels::takeJob(const json &answer)
{
    std::optional<json> job;
    const auto found = answer.find("job");
    if (found != answer.end() && found->is_object() && found->contains("id")
        && (*found)["id"].is_string())
        job = *found;
    const QString jobId = job ? QString::fromStdString((*job)["id"].get<std::string>()) : QString();
    // A save may have switched the profile (or the switch) while the call was out.
    if (m_enabled && !m_saving) {
        if (m_runningJobId && (!job || jobId != *m_runningJobId))
            cancelRunning();
        const auto selected = m_profiles.find(m_selected);
        // The limit may have been reached by a job that ended while the call was out.
        if (job && jobId != m_runningJobId && !hasResult(jobId) && selected != m_profiles.end()
            && !selected->second.key.trimmed().isEmpty() && !limitReached()) {
            m_runningJobId = jobId;
            m_cancel = std::make_shared<CancelSignal>();
            runDetached(run(*job, m_selected, selected->second.copy(), m_cancel));
        }
    }
    const auto enabled = answer.find("enabled");
    const bool serviceEnabled
        = enabled != answer.end() && enabled->is_boolean() && enabled->get<bool>();
    if (!serviceEnabled)
        m_status = QStringLiteral("此账号未启用个人接口");
    else if (m_runningJobId)
        m_status = QStringLiteral("正在请求模型");
    else if (limitReached())
        m_status = limitText();
    else
        m_status = QStringLiteral("本机已就绪");
}

// Oldest first. A result the service refuses for good (a 4xx other than 408 and 429: too
// large, malformed, unknown) is dropped, or it would stand before every later result forever.
QCoro::Task<void> PersonalModels::deliver()
{
    QPointer<PersonalModels> self(this);
    while (self && !m_results.empty()) {
        const QString jobId = m_results.front().first;
        const json result = m_results.front().second;
        bool refused = false;
        try {
            // The id is the service's: it must stay one path segment whatever it holds.
            QCoro::Task<json> posting
                = client().request(QStringLiteral("/api/models/results/")
                                       + QString::fromLatin1(QUrl::toPercentEncoding(jobId)),
                                   result);
            co_await posting;
        } catch (const MessageError &error) {
            const int status = error.status();
            if (status < 400 || status > 499 || status == 408 || status == 429)
                throw;
            refused = true;
        }
        if (!self)
            co_return;
        if (refused)
            qCWarning(lcModels) << "result refused by the service and dropped";
        std::erase_if(m_results, [&jobId](const auto &entry) { return entry.first == jobId; });
    }
}

QDate PersonalModels::today() const
{
    return m_timers->now().toLocalTime().date();
}

bool PersonalModels::limitReached() const
{
    const auto selected = m_profiles.find(m_selected);
    if (!m_log || selected == m_profiles.end() || !selected->second.dailyTokenLimit)
        return false;
    return m_log->tokensOn(today(), m_selected) >= *selected->second.dailyTokenLimit;
}

bool PersonalModels::hasResult(const QString &jobId) const
{
    for (const auto &entry : m_results) {
        if (entry.first == jobId)
            return true;
    }
    return false;
}

void PersonalModels::CancelSignal::complete()
{
    completed = true;
    // Later: this may run inside a signal of one of its replies.
    if (http)
        http->deleteLater();
}

void PersonalModels::cancelRunning()
{
    if (m_cancel)
        m_cancel->complete();
}

QCoro::Task<void> PersonalModels::save(bool enabled, QString id, ModelProfile profile)
{
    if (!m_storageKey)
        throw StateError(QStringLiteral("请先连接聊天服务"));
    if (m_runningJobId)
        throw StateError(QStringLiteral("当前请求完成后再切换接口"));
    if (m_saving)
        throw StateError(QStringLiteral("正在保存，请稍候"));
    if (!m_profiles.contains(id))
        throw FormatError(QStringLiteral("没有这个接口"));
    if (enabled) {
        profile.endpoint();
        if (profile.key.trimmed().isEmpty() || profile.model.trimmed().isEmpty())
            throw FormatError(QStringLiteral("请填写密钥和模型名称"));
    }
    if (profile.dailyTokenLimit && *profile.dailyTokenLimit <= 0)
        throw tokenLimitRefusal();
    if (hasControlCharacter(profile.key) || hasControlCharacter(profile.model))
        throw FormatError(QStringLiteral("密钥和模型名称不能包含控制字符"));

    QPointer<PersonalModels> self(this);
    const QString key = *m_storageKey;
    m_saving = true;
    std::optional<QString> remembered;
    {
        SavingFlag saving {self, &m_saving};
        QCoro::Task<std::optional<QString>> reading = m_secureStore->read(key);
        remembered = co_await reading;
        if (!self)
            co_return;
        Profiles profiles = m_profiles;
        profiles[id] = profile;
        json stored = json::object();
        for (const auto &[profileId, each] : profiles)
            stored[profileId.toStdString()] = each.toJson();
        const json record
            = {{"enabled", enabled}, {"selected", id.toStdString()}, {"profiles", stored}};
        QCoro::Task<void> writing
            = m_secureStore->write(key, QString::fromUtf8(encodeJson(record)));
        co_await writing;
        if (!self)
            co_return;

        std::exception_ptr failure;
        try {
            QCoro::Task<json> routing = client().request(QStringLiteral("/api/models/route"),
                                                         json {{"enabled", enabled}});
            co_await routing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            try {
                if (remembered) {
                    QCoro::Task<void> restoring = m_secureStore->write(key, *remembered);
                    co_await restoring;
                } else {
                    QCoro::Task<void> removing = m_secureStore->remove(key);
                    co_await removing;
                }
            } catch (...) {
                qCWarning(lcModels) << "stored record not restored:" << currentErrorKind();
            }
            std::rethrow_exception(failure);
        }
        if (!self)
            co_return;
        m_profiles = std::move(profiles);
        m_selected = id;
        m_enabled = enabled;
        m_status = enabled ? QStringLiteral("已启用本机直连") : QString();
        notify();
    }
    QCoro::Task<void> polling = poll();
    co_await polling;
}

QCoro::Task<void> PersonalModels::detach()
{
    if (!m_storageKey || !m_enabled)
        co_return;
    QPointer<PersonalModels> self(this);
    // No poll may reach the service after the goodbye and make the device present again.
    m_detached = true;
    m_pollTimer.stop();
    while (m_polling) {
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(20));
        co_await pause;
        if (!self)
            co_return;
    }
    QCoro::Task<json> detaching = client().request(QStringLiteral("/api/models/detach"),
                                                   json {{"device", m_deviceId.toStdString()}});
    co_await detaching;
}

void PersonalModels::resume()
{
    if (!m_detached || m_disposed)
        return;
    m_detached = false;
    if (m_storageKey)
        m_timers->start(m_pollTimer, ChatTimer::ModelPoll, pollInterval);
}

QCoro::Task<void> PersonalModels::clear()
{
    QPointer<PersonalModels> self(this);
    m_enabled = false;
    QStringList keys;
    if (m_storageKey)
        keys << *m_storageKey;
    // The job log goes with the records: it names the models this account used.
    const QStringList logs = m_preferences->keys(logKey(QString()));
    for (const QString &log : logs)
        m_preferences->remove(log);
    m_log.reset();
    const QString prefix = notePrefix();
    const QStringList noted = m_preferences->keys(prefix);
    for (const QString &note : noted) {
        const QString key = note.mid(noteKey(QString()).size());
        if (!keys.contains(key))
            keys << key;
    }
    for (const QString &key : std::as_const(keys)) {
        QCoro::Task<void> removing = m_secureStore->remove(key);
        co_await removing;
        if (!self)
            co_return;
        m_preferences->remove(noteKey(key));
    }
    notify();
}

QString PersonalModels::noteKey(const QString &storageKey) const
{
    return QStringLiteral("zhixiu.modelRecords.") + storageKey;
}

QString PersonalModels::logKey(const QString &timelineId) const
{
    return QStringLiteral("zhixiu.modelJobs.") + client().origin() + QLatin1Char('.') + timelineId;
}

// Notes of this origin's records, whatever their timeline.
QString PersonalModels::notePrefix() const
{
    return noteKey(QStringLiteral("zhixiu.models.") + client().origin() + QLatin1Char('.'));
}

void PersonalModels::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_pollTimer.stop();
    cancelRunning();
    m_results.clear();
    // Waiters on a start that can no longer end get OutcomeAbandoned.
    m_start.reset();
    disconnect(this, &PersonalModels::changed, nullptr, nullptr);
}

} // namespace zhixiu
