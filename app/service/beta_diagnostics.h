#pragma once

#include "platform/desktop_services.h"
#include "service/http_exchange.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace zhixiu {

// Collects content-free records of what the client does and uploads them in batches, but only
// while the service has diagnostics switched on for the signed-in user.
class BetaDiagnostics : public QObject
{
    Q_OBJECT

public:
    using HeaderProvider = std::function<HeaderMap()>;

    static constexpr std::size_t bufferLimit = 1000;
    static constexpr std::size_t batchLimit = 100;

    BetaDiagnostics(QNetworkAccessManager *http, QUrl base, HeaderProvider headers,
                    std::shared_ptr<platform::SecureRandom> random, QObject *parent = nullptr);

    // The last recorder that started successfully and has not closed since.
    static BetaDiagnostics *current();

    // Asks the service whether diagnostics are on; begins collecting when they are.
    QCoro::Task<void> start();
    // Buffers a record; ignored while closed or before a session exists.
    void record(nlohmann::ordered_json record);
    // Uploads up to batchLimit of the oldest entries.
    QCoro::Task<void> flush();
    // Stops for good and forgets everything buffered.
    void close();
    void didChangeAppLifecycleState(Qt::ApplicationState state);

    bool closed() const { return m_closed; }

    void setFlushInterval(std::chrono::milliseconds interval) { m_flushInterval = interval; }
    void setCallLimit(std::chrono::milliseconds limit) { m_callLimit = limit; }

private:
    QNetworkRequest serviceRequest() const;
    void observeLifecycle(bool on);

    QPointer<QNetworkAccessManager> m_http;
    QUrl m_base;
    HeaderProvider m_headers;
    std::shared_ptr<platform::SecureRandom> m_random;

    std::deque<nlohmann::ordered_json> m_buffer;
    std::optional<QString> m_session;
    QString m_build = QStringLiteral("unknown");
    QTimer *m_flushTimer = nullptr;
    bool m_closed = false;
    bool m_flushing = false;
    bool m_starting = false;
    qint64 m_dropped = 0;
    QMetaObject::Connection m_lifecycle;

    std::chrono::milliseconds m_flushInterval {10'000};
    std::chrono::milliseconds m_callLimit {10'000};
};

// 16 lowercase hexadecimal digits from 8 secure random bytes.
QString diagnosticId(platform::SecureRandom &random);

// Keeps only counts, numbers and flags of a record, so no user text leaves the device.
nlohmann::ordered_json diagnosticSummary(const nlohmann::ordered_json &value);

} // namespace zhixiu
