// Running one model job against the user's endpoint.

#include "models/log.h"
#include "models/personal_models.h"
#include "service/detached_task.h"
#include "service/http_exchange.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStringDecoder>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

const std::string redacted = "[redacted]";

json failureObject()
{
    return {{"error",
             {{"type", "client_request_failed"},
              {"message", "本机未收到完整模型结果，请检查接口、网络或浏览器跨域设置"}}}};
}

// The request body for the endpoint: the job's payload in the profile's thinking protocol,
// never streamed.
json requestBody(const json &job, const ModelProfile &profile)
{
    const auto payload = job.find("payload");
    json body = payload != job.end() && payload->is_object() ? *payload : json::object();
    body["model"] = profile.model.trimmed().toStdString();
    body["stream"] = false;
    body.erase("stream_options");
    if (profile.format != QLatin1String("deepseek")) {
        body.erase("thinking");
        const auto messages = body.find("messages");
        if (messages != body.end() && messages->is_array()) {
            for (json &message : *messages) {
                if (message.is_object())
                    message.erase("reasoning_content");
            }
        }
    }
    if (profile.format == QLatin1String("qwen"))
        body["enable_thinking"] = true;
    if (profile.format == QLatin1String("none"))
        body.erase("reasoning_effort");
    return body;
}

QNetworkRequest endpointRequest(const QUrl &endpoint, const QString &key)
{
    QNetworkRequest request(endpoint);
    applyHeaders(request,
                 {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + key},
                  {QStringLiteral("Content-Type"), QStringLiteral("application/json")}});
    return request;
}

void replaceAll(std::string &text, const std::string &key)
{
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + redacted.size()))
        text.replace(at, key.size(), redacted);
}

// Also after decoding: an answer may spell the key with JSON escapes ("\/", "\u0041"), which
// the raw-text pass cannot see.
json redactTree(const json &value, const std::string &key)
{
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        replaceAll(text, key);
        return text;
    }
    if (value.is_array()) {
        json copy = json::array();
        for (const json &item : value)
            copy.push_back(redactTree(item, key));
        return copy;
    }
    if (value.is_object()) {
        json copy = json::object();
        for (const auto &[name, item] : value.items()) {
            std::string member = name;
            replaceAll(member, key);
            copy[member] = redactTree(item, key);
        }
        return copy;
    }
    return value;
}

} // namespace

QCoro::Task<void> PersonalModels::run(json job, QString profileId, ModelProfile profile,
                                      std::shared_ptr<CancelSignal> cancel)
{
    QPointer<PersonalModels> self(this);
    const QString jobId = QString::fromStdString(job["id"].get<std::string>());
    const QDateTime startedAt = m_timers->now();
    QElapsedTimer took;
    took.start();
    // Its own manager: dropping it at the end (or on withdrawal) leaves no open connection.
    cancel->http = new QNetworkAccessManager(this);
    // Zero until a response arrives.
    int status = 0;
    std::optional<json> response;
    try {
        QCoro::Task<json> asking = ask(job, profile, cancel->http, &status);
        response = co_await asking;
    } catch (...) {
        if (self && !cancel->completed && !m_disposed)
            qCDebug(lcModels) << "model request failed:" << currentErrorKind();
    }
    if (!self)
        co_return;
    // The request may have ended inside a signal of its reply, which the manager owns.
    if (cancel->http)
        cancel->http->deleteLater();
    if (m_runningJobId == jobId)
        m_runningJobId.reset();
    if (m_disposed || cancel->completed) {
        notify();
        co_return;
    }
    if (m_log)
        m_log->add(ModelJobEntry {startedAt, profileId, profile.model.trimmed(), took.elapsed(),
                                  response && status >= 200 && status <= 299, status,
                                  response ? TokenUsage::of(*response) : TokenUsage {}});
    json result = {{"device", m_deviceId.toStdString()},
                   {"claim", job.contains("claim") ? job["claim"] : json(nullptr)},
                   {"status", status == 0 ? 502 : status},
                   {"response", response ? std::move(*response) : failureObject()}};
    m_results.emplace_back(jobId, std::move(result));
    runDetached(poll());
}

QCoro::Task<QString> PersonalModels::testConnection(QNetworkAccessManager *http,
                                                    ModelProfile profile)
{
    const QString key = profile.key.trimmed();
    const QString model = profile.model.trimmed();
    QUrl endpoint;
    try {
        endpoint = profile.endpoint();
    } catch (const FormatError &error) {
        co_return error.text();
    }
    if (key.isEmpty())
        co_return QStringLiteral("请填写密钥");
    if (model.isEmpty())
        co_return QStringLiteral("请填写模型名称");
    if (hasControlCharacter(key) || hasControlCharacter(model))
        co_return QStringLiteral("密钥和模型名称不能包含控制字符");
    // The smallest exchange an endpoint answers: one short message, one token back.
    const json body = {{"model", model.toStdString()},
                       {"messages", {{{"role", "user"}, {"content", "你好"}}}},
                       {"max_tokens", 1},
                       {"stream", false}};
    const QByteArray payload = encodeJson(body);
    const QByteArray verb = QByteArrayLiteral("POST");
    QElapsedTimer took;
    took.start();
    int status = 0;
    try {
        QCoro::Task<HttpResponse> sending = exchange(http, endpointRequest(endpoint, key), verb,
                                                     payload, jobTimeLimit, answerLimit);
        const HttpResponse answer = co_await sending;
        status = answer.status;
    } catch (...) {
        qCDebug(lcModels) << "connection test failed:" << currentErrorKind();
        co_return QStringLiteral("无法连接");
    }
    if (status >= 200 && status <= 299)
        co_return QStringLiteral("连接正常，用时 %1 毫秒").arg(took.elapsed());
    if (status == 401 || status == 403)
        co_return QStringLiteral("密钥无效");
    if (status == 404)
        co_return QStringLiteral("找不到模型");
    co_return QStringLiteral("接口返回状态 %1").arg(status);
}

// The endpoint's answer, the key redacted; status is set as soon as a response arrives.
QCoro::Task<json> PersonalModels::ask(const json &job, const ModelProfile &profile,
                                      QNetworkAccessManager *http, int *status)
{
    const QString key = profile.key.trimmed();
    if (key.isEmpty() || hasControlCharacter(key) || hasControlCharacter(profile.model))
        throw FormatError(QStringLiteral("请先在本机填写个人密钥"));
    const json body = requestBody(job, profile);
    const QByteArray payload = encodeJson(body);
    const QByteArray verb = QByteArrayLiteral("POST");
    QCoro::Task<HttpResponse> sending = exchange(http, endpointRequest(profile.endpoint(), key),
                                                 verb, payload, jobTimeLimit, answerLimit);
    const HttpResponse answer = co_await sending;
    *status = answer.status;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(answer.body);
    if (utf8.hasError())
        throw FormatError(QStringLiteral("模型响应格式不正确"));
    std::string raw = text.toStdString();
    const std::string secret = key.toStdString();
    replaceAll(raw, secret);
    const std::optional<json> decoded = parseJson(raw);
    if (!decoded || !decoded->is_object())
        throw FormatError(QStringLiteral("模型响应格式不正确"));
    co_return redactTree(*decoded, secret);
}

} // namespace zhixiu
