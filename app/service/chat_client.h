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
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QWebSocket;

namespace zhixiu {

class BetaDiagnostics;
struct ChatSession;

// What closing the client needs from its personal model worker. The worker registers itself
// through ChatClient::setPersonalModels; without one there is nothing to detach.
class PersonalModelsSeam
{
public:
    virtual ~PersonalModelsSeam() = default;
    virtual bool enabled() const = 0;
    virtual QCoro::Task<void> detach() = 0;
    virtual void dispose() = 0;
};

// The one service client of a sign-in: bearer token, status mapping and error kinds.
class ChatClient : public QObject
{
    Q_OBJECT

public:
    struct TimeLimits
    {
        std::chrono::milliseconds request {20'000};
        std::chrono::milliseconds upload {60'000};
        std::chrono::milliseconds detach {5'000};
        // The whole "/api/auth/me" check after a failed ticket request.
        std::chrono::milliseconds tokenCheck {5'000};
    };

    inline static const QUrl defaultBase {QStringLiteral("https://zhixiu.tangqing.edu.cn")};

    // defaultBase, unless ZHIXIU_SERVICE_ORIGIN names an https origin or an http origin on a
    // loopback host; any other value is refused with one line on stderr.
    static QUrl serviceBase();

    explicit ChatClient(std::shared_ptr<platform::SecureRandom> random, QUrl base = serviceBase(),
                        QObject *parent = nullptr);

    QUrl base;
    // Run when the service answers 401 outside "/api/auth/".
    std::function<void()> onUnauthorized;

    // The bearer token of the signed-in user; none before a sign-in.
    const std::optional<QString> &token() const { return m_token; }
    // The live connection must first obtain a one-time ticket.
    bool ticketMode() const { return m_ticketMode; }
    // The one-time socket ticket obtained last.
    const std::optional<QString> &ticket() const { return m_ticket; }
    bool closed() const { return m_closed; }

    // Takes up a sign-in kept on this device. Its token is not checked first; a kept sign-in
    // asks for socket tickets until the session says otherwise.
    void restoreSignIn(QString token);
    // Signs in with a user name and password; on success the client holds the new token.
    QCoro::Task<void> signIn(QString username, QString password);
    // Takes what the conversation's session says about this sign-in.
    void adoptSession(const ChatSession &session);

    // Scheme, "://", host, and the port when it is not the scheme's default.
    QString origin() const;
    static QString originOf(const QUrl &base);

    HeaderMap authHeaders() const;

    // GET without a body, POST with one; resolves to the answer object or throws one of the
    // kinds in errors.h.
    QCoro::Task<nlohmann::ordered_json>
    request(QString path, std::optional<nlohmann::ordered_json> body = std::nullopt);

    // Stores a file with the service; resolves to the stored file record.
    QCoro::Task<nlohmann::ordered_json> uploadFile(QString fileName, QByteArray bytes);

    // In ticket mode fetches a fresh one-time socket ticket. When that fails and the service no
    // longer knows the token, signs out through onUnauthorized and throws LoginRequired;
    // otherwise passes the ticket failure on.
    QCoro::Task<void> prepareSocket();
    // Opens the event socket after event number `cursor`; it opens in the background and
    // reports failure through its own signals.
    QWebSocket *connect(qint64 cursor, QObject *parent);

    // Idempotent. Calls made after the HTTP client has closed fail with TransportError.
    void close();

    // Created on first use.
    BetaDiagnostics *diagnostics();

    void setPersonalModels(std::shared_ptr<PersonalModelsSeam> worker);
    void setTimeLimits(TimeLimits limits) { m_limits = limits; }

private:
    using StatusCallback = std::function<void(int)>;
    using Call = std::function<QCoro::Task<nlohmann::ordered_json>(StatusCallback)>;

    // Diagnostics around one call; requestPath is none for uploads.
    QCoro::Task<nlohmann::ordered_json> recorded(nlohmann::ordered_json event,
                                                 std::optional<QString> requestPath, Call call);
    QCoro::Task<nlohmann::ordered_json>
    send(QString path, std::optional<nlohmann::ordered_json> body, StatusCallback onStatus);
    QCoro::Task<nlohmann::ordered_json> upload(QString fileName, QByteArray bytes,
                                               StatusCallback onStatus);
    QCoro::Task<void> detachThenCloseHttp(std::shared_ptr<PersonalModelsSeam> worker);
    QNetworkAccessManager *openHttp() const;
    QUrl resolve(const QString &path) const;
    void unauthorized();
    void closeHttp();

    std::shared_ptr<platform::SecureRandom> m_random;
    QNetworkAccessManager *m_http;
    QPointer<BetaDiagnostics> m_diagnostics;
    std::shared_ptr<PersonalModelsSeam> m_personalModels;
    std::optional<QString> m_token;
    bool m_ticketMode = false;
    std::optional<QString> m_ticket;
    TimeLimits m_limits;
    bool m_closed = false;
    bool m_httpClosed = false;
};

// The service's "detail" text of an error body, when the body is a UTF-8 JSON object that has
// one.
std::optional<QString> responseDetail(const QByteArray &body);

} // namespace zhixiu
