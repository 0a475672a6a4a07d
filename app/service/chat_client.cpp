/*
 * Carries the service calls of one sign-in over HTTP and turns the replies into JSON objects or
 * typed errors. A call goes from request() or uploadFile() into recorded(), which times it and
 * runs send() or upload(); these add the bearer token, await the exchange and map the status. The
 * token and the HTTP-closed flag are shared state, read afresh when a call starts. Closing has an
 * order of its own: an enabled personal model worker may still use HTTP to detach, so HTTP is shut
 * only after that ends or times out.
 */
#include "service/chat_client.h"

#include "service/beta_diagnostics.h"
#include "service/chat_session.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/exit_holds.h"
#include "service/log.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>

#include <cstdio>
#include <exception>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

QString unavailableText()
{
    return QStringLiteral("服务暂时无法连接，请稍后重试");
}

bool isLoopback(const QString &host)
{
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")
        || host == QLatin1String("::1");
}

// A bare origin: https anywhere, http only on this machine (development and tests).
std::optional<QUrl> acceptableOrigin(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery()
        || url.hasFragment() || !(url.path().isEmpty() || url.path() == QLatin1String("/")))
        return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https")
        && !(scheme == QLatin1String("http") && isLoopback(url.host())))
        return std::nullopt;
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin;
}

// Paths whose error bodies carry a text written for the user.
bool showsServiceDetail(const QString &path)
{
    for (const char *prefix : {"/api/auth/", "/api/campus/", "/api/models/", "/api/admin/"})
        if (path.startsWith(QLatin1String(prefix)))
            return true;
    return path == QLatin1String("/api/account/settings");
}

// Arrays, plain values and undecodable bodies all end as TransportError, so callers of send() and
// upload() can rely on getting an object.
json decodeObject(const QByteArray &body)
{
    std::optional<json> decoded = decodeUtf8Json(body);
    if (!decoded || !decoded->is_object())
        throw TransportError(QStringLiteral("服务返回了无法识别的内容"));
    return std::move(*decoded);
}

} // namespace

QUrl ChatClient::serviceBase()
{
    const QString value = qEnvironmentVariable("ZHIXIU_SERVICE_ORIGIN").trimmed();
    // Unset or blank is the normal case and falls back silently; only a value that is present but
    // refused prints the notice.
    if (value.isEmpty())
        return defaultBase;
    if (std::optional<QUrl> origin = acceptableOrigin(value))
        return *origin;
    std::fputs("ZHIXIU_SERVICE_ORIGIN 被忽略：只接受 https 源，或回环地址上的 http 源\n", stderr);
    return defaultBase;
}

ChatClient::ChatClient(std::shared_ptr<platform::SecureRandom> random, QUrl base, QObject *parent)
    : QObject(parent)
    , base(std::move(base))
    , m_random(std::move(random))
    , m_http(new QNetworkAccessManager(this))
{ }

QString ChatClient::origin() const
{
    return originOf(base);
}

QString ChatClient::originOf(const QUrl &base)
{
    const QString scheme = base.scheme();
    // The -1 for other schemes equals what QUrl::port() returns when no port is given, so nothing
    // is added for them.
    const int defaultPort = scheme == QLatin1String("https") ? 443
        : scheme == QLatin1String("http")                    ? 80
                                                             : -1;
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(base.host());
    if (base.port() != defaultPort)
        origin.setPort(base.port());
    return origin.toString(QUrl::FullyEncoded);
}

HeaderMap ChatClient::authHeaders() const
{
    if (!m_token)
        return {};
    return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *m_token}};
}

void ChatClient::restoreSignIn(QString token)
{
    m_token = std::move(token);
    m_ticketMode = true;
}

QCoro::Task<void> ChatClient::signIn(QString username, QString password)
{
    // The client can be destroyed while the login is awaited; self is checked before the member is
    // written.
    QPointer<ChatClient> self(this);
    json body;
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    body["native"] = true;
    const json answer = co_await request(QStringLiteral("/api/auth/login"), body);
    const auto it = answer.find("token");
    if (it == answer.end() || !it->is_string() || it->get<std::string>().empty())
        throw TransportError(QStringLiteral("登录应答缺少令牌"));
    if (!self)
        throw TransportError(QStringLiteral("网络客户端已关闭"));
    // Reached only with a non-empty token in hand, so a failed sign-in leaves the earlier token in
    // place.
    m_token = QString::fromStdString(it->get<std::string>());
}

void ChatClient::adoptSession(const ChatSession &session)
{
    m_ticketMode = session.ticketMode;
}

QCoro::Task<json> ChatClient::request(QString path, std::optional<json> body)
{
    // The query is cut from the recorded path, so "/api/x?q=abc" is logged as "/api/x", and the
    // body appears only as its summary.
    json event = {{"event", "client_http"},
                  {"path", path.section(QLatin1Char('?'), 0, 0).toStdString()},
                  {"method", body ? "POST" : "GET"},
                  {"request", diagnosticSummary(body ? *body : json())}};
    // Captures path and body by value because this function returns before the call finishes; the
    // copies live on inside recorded()'s coroutine frame.
    return recorded(std::move(event), path, [this, path, body](StatusCallback onStatus) {
        return send(path, body, std::move(onStatus));
    });
}

QCoro::Task<json> ChatClient::uploadFile(QString fileName, QByteArray bytes)
{
    // Only the size is recorded, neither the file name nor the contents.
    json event = {{"event", "client_upload"}, {"bytes", bytes.size()}};
    return recorded(std::move(event), std::nullopt,
                    [this, fileName, bytes](StatusCallback onStatus) {
                        return upload(fileName, bytes, std::move(onStatus));
                    });
}

// Times the call and records it whatever its outcome; recording never changes the outcome.
QCoro::Task<json> ChatClient::recorded(json event, std::optional<QString> requestPath, Call call)
{
    QPointer<ChatClient> self(this);
    QElapsedTimer stopwatch;
    stopwatch.start();
    std::optional<json> result;
    std::exception_ptr failure;
    try {
        // The callback borrows event, which lives in this coroutine's frame until the awaited call
        // is done. The status is therefore recorded even when the call then throws because of it.
        result = co_await call([&event](int status) { event["status"] = status; });
        if (requestPath)
            event["response"] = diagnosticSummary(*result);
    } catch (const std::exception &error) {
        event["error_type"] = errorKindName(error).toStdString();
        // Kept and rethrown at the end, so that success and failure share the recording step
        // below.
        failure = std::current_exception();
    }
    if (self) {
        // A successful session answer is the cue to ask whether diagnostics are on. It runs
        // detached, so the caller does not wait for it. Uploads have no requestPath and never
        // match.
        if (result && requestPath == QStringLiteral("/api/chat/session"))
            runDetached(diagnostics()->start());
        event["elapsed_ms"] = stopwatch.elapsed();
        diagnostics()->record(std::move(event));
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

QCoro::Task<json> ChatClient::send(QString path, std::optional<json> body, StatusCallback onStatus)
{
    QNetworkRequest request(resolve(path));
    HeaderMap headers = authHeaders();
    if (body)
        headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    applyHeaders(request, headers);
    // Operands are settled before the co_await: g++ 12 miscompiles conditionals inside one.
    const QByteArray verb = body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET");
    const QByteArray payload = body ? encodeJson(*body) : QByteArray();
    const HttpResponse response
        = co_await exchange(openHttp(), request, verb, payload, m_limits.request);
    const int status = response.status;
    // Reported before the mapping below, since most of the branches that follow throw.
    onStatus(status);

    // An expired model result is an ordinary outcome, not an error: a 410 from
    // "/api/models/results/7" resolves to accepted false and expired true, whatever the body says.
    if (status == 410 && path.startsWith(QLatin1String("/api/models/results/")))
        co_return json {{"accepted", false}, {"expired", true}};
    if (status >= 200 && status <= 299)
        co_return decodeObject(response.body);
    // On the two sending paths a refusal that carries a detail text means a reached quota. This
    // must come before the general mapping, which would turn it into a plain MessageError.
    if ((status == 429 || status == 403)
        && (path == QLatin1String("/api/chat/messages")
            || path == QLatin1String("/api/chat/files/send"))) {
        if (std::optional<QString> detail = responseDetail(response.body))
            throw MessageQuotaReached(*detail);
        throw MessageError(unavailableText(), status);
    }
    // Under "/api/auth/" a 401 is a refused login attempt rather than a lost sign-in, so it falls
    // through and shows the service's detail instead of running onUnauthorized.
    if (status == 401 && !path.startsWith(QLatin1String("/api/auth/"))) {
        unauthorized();
        throw LoginRequired();
    }
    // Elsewhere the service's text is withheld and only the status number is shown; a 400 on
    // "/api/chat/session" gives the generic message with 400 in it.
    if (!showsServiceDetail(path))
        throw MessageError(QStringLiteral("请求失败（%1），请检查连接或输入内容").arg(status),
                           status);
    throw MessageError(responseDetail(response.body).value_or(unavailableText()), status);
}

QCoro::Task<json> ChatClient::upload(QString fileName, QByteArray bytes, StatusCallback onStatus)
{
    QUrl url = base;
    url.setPath(QStringLiteral("/api/chat/files"));
    // Encoding the name keeps characters with a meaning in queries inside the value: "a&b.txt" is
    // sent as filename=a%26b.txt. Strict mode then takes the encoded text as it stands.
    url.setQuery(QStringLiteral("filename=")
                     + QString::fromLatin1(QUrl::toPercentEncoding(fileName)),
                 QUrl::StrictMode);
    QNetworkRequest request(url);
    HeaderMap headers = authHeaders();
    headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream"));
    applyHeaders(request, headers);
    const HttpResponse response
        = co_await exchange(openHttp(), request, "POST", bytes, m_limits.upload);
    onStatus(response.status);
    // Only 201 means the file was stored; other 2xx answers fail here too, unlike in send().
    if (response.status != 201) {
        if (response.status == 401)
            unauthorized();
        throw MessageError(QStringLiteral("文件上传失败（%1）").arg(response.status));
    }
    co_return decodeObject(response.body);
}

// The path replaces the base's path and query instead of being resolved as a reference, so
// no path text (say "//elsewhere") can move the call and its token to another host.
QUrl ChatClient::resolve(const QString &path) const
{
    QUrl url = base;
    // For "/api/x?a=1" the mark is at index 6, giving path "/api/x" and query "a=1". Without a
    // mark the null string clears any query the base had.
    const qsizetype query = path.indexOf(QLatin1Char('?'));
    url.setPath(query < 0 ? path : path.left(query), QUrl::TolerantMode);
    url.setQuery(query < 0 ? QString() : path.mid(query + 1), QUrl::TolerantMode);
    url.setFragment(QString());
    return url;
}

void ChatClient::unauthorized()
{
    // A copy: the callback may replace itself or drop this client.
    if (const std::function<void()> callback = onUnauthorized)
        callback();
}

// The null result is how exchange() learns that the client has closed; the manager itself stays
// alive as a child of this object.
QNetworkAccessManager *ChatClient::openHttp() const
{
    return m_httpClosed ? nullptr : m_http;
}

void ChatClient::closeHttp()
{
    // Affects calls started from now on. Setting it twice is harmless, which the timer in
    // detachThenCloseHttp() depends on.
    m_httpClosed = true;
}

void ChatClient::close()
{
    if (m_closed)
        return;
    m_closed = true;
    const std::shared_ptr<PersonalModelsSeam> worker = m_personalModels;
    // The detach coroutine runs up to its first wait before dispose() is called below, and its own
    // shared pointer keeps the worker alive until it ends.
    if (worker && worker->enabled())
        runDetached(detachThenCloseHttp(worker));
    else
        closeHttp();
    if (worker)
        worker->dispose();
    diagnostics()->close();
}

QCoro::Task<void> ChatClient::detachThenCloseHttp(std::shared_ptr<PersonalModelsSeam> worker)
{
    const ExitHold hold;
    QPointer<ChatClient> self(this);
    // Bounds the wait, 5 seconds by default: HTTP closes when the detach ends or when this fires,
    // whichever is first. With this object as context, the timer is dropped if the client is
    // destroyed.
    QTimer::singleShot(m_limits.detach, this, &ChatClient::closeHttp);
    try {
        co_await worker->detach();
    } catch (...) {
        // The device stays attached on the service; closing goes on regardless.
        qCDebug(lcService) << "worker detach at close failed:" << currentErrorKind();
    }
    if (self)
        self->closeHttp();
}

BetaDiagnostics *ChatClient::diagnostics()
{
    // The QPointer turns null if the recorder is deleted, in which case the next use makes a new
    // one. Headers come through a callback so that an upload carries the token of that moment, not
    // the one held at creation.
    if (!m_diagnostics)
        m_diagnostics = new BetaDiagnostics(
            m_http, base, [this] { return authHeaders(); }, m_random, this);
    return m_diagnostics;
}

void ChatClient::setPersonalModels(std::shared_ptr<PersonalModelsSeam> worker)
{
    m_personalModels = std::move(worker);
}

// Also called on bodies that are not JSON at all, so each mismatch gives none rather than
// throwing. An empty detail string still counts as present, and callers then do not use their
// fallback text.
std::optional<QString> responseDetail(const QByteArray &body)
{
    const std::optional<json> decoded = decodeUtf8Json(body);
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    const auto detail = decoded->find("detail");
    if (detail == decoded->end() || !detail->is_string())
        return std::nullopt;
    return QString::fromStdString(detail->get<std::string>());
}

} // namespace zhixiu
