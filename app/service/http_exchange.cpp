#include "service/http_exchange.h"

#include "service/errors.h"
#include "service/network_proxy.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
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
// to a "protocol" error), so they are left to the status mapping.
bool brokenConnection(QNetworkReply::NetworkError error)
{
    const int code = error;
    return code >= 1 && code <= 99;
}

// Whether the request went to a proxy rather than to its host.
bool viaProxy(QNetworkAccessManager *http, const QUrl &url)
{
    const QNetworkProxyQuery query(url);
    const QList<QNetworkProxy> proxies = http->proxyFactory()
        ? http->proxyFactory()->queryProxy(query)
        : QNetworkProxyFactory::proxyForQuery(query);
    return !proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy
        && proxies.first().type() != QNetworkProxy::DefaultProxy;
}

// A failed connection through a proxy is the user's proxy setting to look at, not the
// service; Qt reports a proxy that is not there like any refused connection.
std::optional<QString> proxyFailure(QNetworkReply *reply, bool proxied)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::ProxyAuthenticationRequiredError)
        return proxyLoginText();
    if (!proxied || error == QNetworkReply::NoError
        || error == QNetworkReply::OperationCanceledError)
        return std::nullopt;
    const int code = error;
    if ((code >= 1 && code <= 99) || (code >= 101 && code <= 199))
        return QStringLiteral("无法经代理连接，请检查代理设置");
    return std::nullopt;
}

QString closedText()
{
    return QStringLiteral("网络客户端已关闭");
}

} // namespace

QCoro::Task<HttpResponse> exchange(QNetworkAccessManager *http, QNetworkRequest request,
                                   QByteArray verb, QByteArray body,
                                   std::chrono::milliseconds limit, qint64 maxBody)
{
    if (!http)
        throw TransportError(closedText());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    ReplyOwner owner;
    if (verb == "GET")
        owner.reply = http->get(request);
    else
        owner.reply = http->post(request, body);
    QNetworkReply *reply = owner.reply;

    enum class Cut { None, TimedOut, TooLarge };
    auto cut = std::make_shared<Cut>(Cut::None);
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, cut] {
        *cut = Cut::TimedOut;
        reply->abort();
    });
    timer->start(limit);
    // An answer that announces or delivers more than the bound is cut off, not buffered.
    auto tooLarge = [reply, cut, maxBody](qint64 size) {
        if (size > maxBody && *cut == Cut::None) {
            *cut = Cut::TooLarge;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            tooLarge(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [tooLarge](qint64 received, qint64) { tooLarge(received); });

    co_await ReplyDone(reply);

    if (!owner.reply)
        throw TransportError(closedText());
    timer->stop();
    if (*cut == Cut::TimedOut)
        throw TransportError(QStringLiteral("请求超时"));
    if (*cut == Cut::TooLarge)
        throw TransportError(QStringLiteral("服务返回的内容过大"));
    if (const std::optional<QString> proxy = proxyFailure(reply, viaProxy(http, request.url())))
        throw TransportError(*proxy);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || brokenConnection(reply->error()))
        throw TransportError(reply->errorString());
    if (status.toInt() >= 300 && status.toInt() <= 399)
        throw TransportError(QStringLiteral("服务要求转到别的地址，已拒绝"));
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
    return parseJson(text.toStdString());
}

namespace {

// Whether the nesting of arrays and objects in JSON text stays within `limit`. Checked before
// parsing, because copying or freeing a deep value recurses once per level.
bool nestsWithin(const std::string &text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace

std::optional<nlohmann::ordered_json> parseJson(const std::string &text)
{
    if (!nestsWithin(text, jsonDepthLimit))
        return std::nullopt;
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace zhixiu
