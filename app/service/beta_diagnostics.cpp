#include "service/beta_diagnostics.h"

#include "service/detached_task.h"
#include "service/errors.h"
#include "service/exit_holds.h"
#include "service/json_fields.h"
#include "service/log.h"
#include "version/version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <set>
#include <string>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

QPointer<BetaDiagnostics> &currentRecorder()
{
    static QPointer<BetaDiagnostics> recorder;
    return recorder;
}

bool hooksInstalled = false;
QtMessageHandler previousMessageHandler = nullptr;

void recordThroughCurrent(const json &record)
{
    if (auto *recorder = currentRecorder().data())
        recorder->record(record);
}

// Toolkit errors are counted by severity only; the message text stays on the device.
void messageHook(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static thread_local bool inside = false;
    if ((type == QtCriticalMsg || type == QtFatalMsg) && !inside) {
        inside = true;
        const json record = {{"event", "ui_error"},
                             {"error_type", type == QtFatalMsg ? "qt_fatal" : "qt_critical"}};
        QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread())
            recordThroughCurrent(record);
        else if (app)
            QMetaObject::invokeMethod(
                app, [record] { recordThroughCurrent(record); }, Qt::QueuedConnection);
        inside = false;
    }
    if (previousMessageHandler)
        previousMessageHandler(type, context, message);
}

// Failures of detached work reach the recorder through runDetached; only the toolkit's handler
// needs installing.
void installErrorHooks()
{
    if (hooksInstalled)
        return;
    hooksInstalled = true;
    previousMessageHandler = qInstallMessageHandler(messageHook);
}

QString stageName(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return QStringLiteral("resumed");
    case Qt::ApplicationInactive:
        return QStringLiteral("inactive");
    case Qt::ApplicationHidden:
        return QStringLiteral("hidden");
    case Qt::ApplicationSuspended:
        return QStringLiteral("paused");
    }
    return QStringLiteral("inactive");
}

using json_fields::isTrue;

QByteArray declaredCharset(const QByteArray &contentType)
{
    for (const QByteArray &part : contentType.split(';')) {
        const QByteArray item = part.trimmed();
        if (item.toLower().startsWith("charset="))
            return item.mid(8).trimmed().replace('"', QByteArray());
    }
    return QByteArrayLiteral("utf-8");
}

// The answer decoded by the charset it declares (JSON's UTF-8 when it declares none).
std::optional<json> decodeAnswer(const HttpResponse &answer)
{
    QStringDecoder decoder(declaredCharset(answer.contentType).constData());
    if (!decoder.isValid())
        return std::nullopt;
    const QString text = decoder.decode(answer.body);
    if (decoder.hasError())
        return std::nullopt;
    return parseJson(text.toStdString());
}

} // namespace

BetaDiagnostics::BetaDiagnostics(QNetworkAccessManager *http, QUrl base, HeaderProvider headers,
                                 std::shared_ptr<platform::SecureRandom> random, QObject *parent)
    : QObject(parent)
    , m_http(http)
    , m_base(std::move(base))
    , m_headers(std::move(headers))
    , m_random(std::move(random))
{ }

BetaDiagnostics *BetaDiagnostics::current()
{
    return currentRecorder().data();
}

QNetworkRequest BetaDiagnostics::serviceRequest() const
{
    QUrl url = m_base;
    url.setPath(QStringLiteral("/api/diagnostics"));
    url.setQuery(QString());
    QNetworkRequest request(url);
    applyHeaders(request, m_headers ? m_headers() : HeaderMap());
    return request;
}

void BetaDiagnostics::observeLifecycle(bool on)
{
    QObject::disconnect(m_lifecycle);
    if (on && qGuiApp)
        m_lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                              &BetaDiagnostics::didChangeAppLifecycleState);
}

QCoro::Task<void> BetaDiagnostics::start()
{
    if (m_closed || m_starting || m_session)
        co_return;
    m_starting = true;
    QPointer<BetaDiagnostics> self(this);
    try {
        // Named: g++ 12 destroys temporaries of a co_await's arguments twice.
        const QNetworkRequest request = serviceRequest();
        const QByteArray verb = QByteArrayLiteral("GET");
        const HttpResponse answer
            = co_await exchange(m_http, request, verb, QByteArray(), m_callLimit);
        if (!self)
            co_return;
        const std::optional<json> decoded
            = answer.status == 200 ? decodeAnswer(answer) : std::nullopt;
        if (!m_closed && decoded && decoded->is_object() && isTrue(*decoded, "enabled")
            && decoded->contains("session") && (*decoded)["session"].is_string()) {
            m_session = QString::fromStdString((*decoded)["session"].get<std::string>());
            currentRecorder() = this;
            observeLifecycle(true);
            installErrorHooks();
            m_build = QString::fromLatin1(appVersion);
            if (!m_closed)
                record({{"event", "client_started"}});
        }
    } catch (...) {
        // Diagnostics never fail anything; a later session call tries again.
        qCDebug(lcDiagnostics) << "start failed:" << currentErrorKind();
    }
    if (!self)
        co_return;
    m_starting = false;
    if (!m_closed && m_session && !m_flushTimer) {
        m_flushTimer = new QTimer(this);
        connect(m_flushTimer, &QTimer::timeout, this, [this] { runDetached(flush()); });
        m_flushTimer->start(m_flushInterval);
    }
}

void BetaDiagnostics::record(json record)
{
    if (m_closed || !m_session)
        return;
    if (m_buffer.size() >= bufferLimit) {
        m_buffer.pop_front();
        ++m_dropped;
    }
    json data = record.is_object() ? std::move(record) : json::object();
    data["platform"] = "windows";
    data["build"] = m_build.toStdString();
    m_buffer.push_back({{"id", diagnosticId(*m_random).toStdString()},
                        {"at", QDateTime::currentMSecsSinceEpoch() / 1000.0},
                        {"data", std::move(data)}});
}

QCoro::Task<void> BetaDiagnostics::flush()
{
    if (m_closed || m_flushing || !m_session || m_buffer.empty())
        co_return;
    m_flushing = true;
    // An upload that has started is let finish when the program ends.
    const ExitHold hold;
    QPointer<BetaDiagnostics> self(this);

    const std::size_t count = std::min(batchLimit, m_buffer.size());
    if (m_dropped > 0)
        m_buffer.front()["data"]["dropped"] = m_dropped;
    json events = json::array();
    std::set<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        events.push_back(m_buffer[i]);
        ids.insert(m_buffer[i]["id"].get<std::string>());
    }
    const json body = {{"session", m_session->toStdString()}, {"events", std::move(events)}};

    QNetworkRequest request = serviceRequest();
    request.setRawHeader("Content-Type", "application/json");
    const QByteArray verb = QByteArrayLiteral("POST");
    const QByteArray payload = encodeJson(body);
    try {
        const HttpResponse answer = co_await exchange(m_http, request, verb, payload, m_callLimit);
        if (!self)
            co_return;
        if (m_closed) {
            m_flushing = false;
            co_return;
        }
        if (answer.status == 200) {
            const std::optional<json> decoded = decodeAnswer(answer);
            if (decoded && decoded->is_object()) {
                const bool sameSession = decoded->contains("session")
                    && (*decoded)["session"].is_string()
                    && QString::fromStdString((*decoded)["session"].get<std::string>())
                        == *m_session;
                if (!isTrue(*decoded, "enabled") || !sameSession) {
                    close();
                } else if (isTrue(*decoded, "accepted")) {
                    // By id, so entries recorded during the upload stay.
                    std::erase_if(m_buffer, [&ids](const json &entry) {
                        return ids.contains(entry["id"].get<std::string>());
                    });
                    m_dropped = 0;
                }
            }
        } else if (answer.status == 401 || answer.status == 403) {
            close();
        }
    } catch (...) {
        // A failed upload keeps its entries for the next flush.
        qCDebug(lcDiagnostics) << "upload failed:" << currentErrorKind();
    }
    if (self)
        m_flushing = false;
}

void BetaDiagnostics::close()
{
    if (m_session)
        observeLifecycle(false);
    m_closed = true;
    if (m_flushTimer) {
        m_flushTimer->stop();
        m_flushTimer->deleteLater();
        m_flushTimer = nullptr;
    }
    m_buffer.clear();
    if (currentRecorder() == this)
        currentRecorder() = nullptr;
}

void BetaDiagnostics::didChangeAppLifecycleState(Qt::ApplicationState state)
{
    record({{"event", "lifecycle"}, {"stage", stageName(state).toStdString()}});
    runDetached(flush());
}

QString diagnosticId(platform::SecureRandom &random)
{
    return QString::fromLatin1(random.bytes(8).toHex());
}

json diagnosticSummary(const json &value)
{
    json summary = json::object();
    if (!value.is_object())
        return summary;
    for (const char *key : {"year", "semester", "version"}) {
        const auto it = value.find(key);
        if (it != value.end() && it->is_number())
            summary[key] = *it;
    }
    for (const char *key : {"enabled", "full"}) {
        const auto it = value.find(key);
        if (it != value.end() && it->is_boolean())
            summary[key] = *it;
    }
    const std::pair<const char *, const char *> counts[]
        = {{"kbList", "kb_count"}, {"sjkList", "sjk_count"}, {"records", "record_count"}};
    for (const auto &[from, to] : counts) {
        const auto it = value.find(from);
        if (it != value.end() && it->is_array())
            summary[to] = it->size();
    }
    return summary;
}

} // namespace zhixiu
