#include "service/http_exchange.h"

#include "service/errors.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

namespace zhixiu {

namespace {

// Resumes when the reply finishes, and also when it is destroyed unfinished (its manager went
// away), so the waiting call ends instead of hanging. The latter resumes from the event loop,
// never inside the destructor chain.
class ReplyDone
{
public:
    explicit ReplyDone(QNetworkReply *reply)
        : m_reply(reply)
    { }

    bool await_ready() const noexcept { return !m_reply || m_reply->isFinished(); }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto pending = std::make_shared<std::coroutine_handle<>>(waiting);
        QObject::connect(m_reply, &QNetworkReply::finished, m_reply, [pending] {
            if (auto handle = std::exchange(*pending, {}))
                handle.resume();
        });
        QObject::connect(m_reply, &QObject::destroyed, [pending] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [pending] {
                    if (auto handle = std::exchange(*pending, {}))
                        handle.resume();
                },
                Qt::QueuedConnection);
        });
    }

    void await_resume() const noexcept { }

private:
    QPointer<QNetworkReply> m_reply;
};

struct ReplyOwner
{
    QPointer<QNetworkReply> reply;
    ~ReplyOwner()
    {
        if (reply)
            reply->deleteLater();
    }
};

// Failures of the connection itself. Other error codes only restate an HTTP status (Qt maps 400
// to a "protocol" error and 407 to a "proxy" one), so they are left to the status mapping.
bool brokenConnection(QNetworkReply::NetworkError error)
{
    const int code = error;
    return code >= 1 && code <= 99;
}

QString closedText()
{
    return QStringLiteral("网络客户端已关闭");
}

} // namespace

QCoro::Task<HttpResponse> exchange(QNetworkAccessManager *http, QNetworkRequest request,
                                   QByteArray verb, QByteArray body,
                                   std::chrono::milliseconds limit)
{
    if (!http)
        throw TransportError(closedText());
    ReplyOwner owner;
    if (verb == "GET")
        owner.reply = http->get(request);
    else
        owner.reply = http->post(request, body);
    QNetworkReply *reply = owner.reply;

    auto timedOut = std::make_shared<bool>(false);
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    timer->start(limit);

    co_await ReplyDone(reply);

    if (!owner.reply)
        throw TransportError(closedText());
    timer->stop();
    if (*timedOut)
        throw TransportError(QStringLiteral("请求超时"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || brokenConnection(reply->error()))
        throw TransportError(reply->errorString());
    co_return HttpResponse {status.toInt(), reply->readAll(), reply->rawHeader("Content-Type")};
}

void applyHeaders(QNetworkRequest &request, const HeaderMap &headers)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());
}

QByteArray encodeJson(const nlohmann::ordered_json &value)
{
    return QByteArray::fromStdString(
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<nlohmann::ordered_json> decodeUtf8Json(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    auto value = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace zhixiu
