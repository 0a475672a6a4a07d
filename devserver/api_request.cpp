#include "api_request.h"

#include <QHttpServerRequest>
#include <QUrlQuery>

namespace zhixiu::devserver {

namespace {

// Serializing is recursive, so deeply nested input is refused before it is parsed.
constexpr int maxJsonDepth = 64;

// Counts open brackets outside string literals, so {"a":"[[["} has depth 1. Level 64 passes and
// level 65 is refused. Brackets need not pair up here; the parser rejects malformed text later.
bool nestedTooDeep(const QByteArray &text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped whatever it is: \" does not end the
            // string, while in \\" the quote does.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxJsonDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

ApiError memberError(const char *key)
{
    return ApiError(400, QStringLiteral("字段 %1 缺失或类型不正确").arg(QLatin1String(key)));
}

} // namespace

// m_what is built from m_detail because the parameter has been moved from by then; m_detail must
// therefore stay declared before m_what.
ApiError::ApiError(int status, QString detail)
    : m_status(status)
    , m_detail(std::move(detail))
    , m_what(std::to_string(status) + " " + m_detail.toStdString())
{ }

Reply::Reply(const Json &value, int status)
    : status(status)
    , mimeType("application/json")
    , body(serialize(value))
{ }

Reply errorReply(int status, const QString &detail)
{
    return Reply(Json {{"detail", jsonText(detail)}}, status);
}

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return {};
    }
}

} // namespace

QByteArray responseBytes(const Reply &reply, bool closing)
{
    QList<QPair<QByteArray, QByteArray>> fields {
        {"Content-Type", reply.mimeType},
        {"Content-Length", QByteArray::number(reply.body.size())},
        {"Cache-Control", "no-store"},
    };
    if (closing)
        fields.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    fields += reply.headers;
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + reasonPhrase(reply.status) + "\r\n";
    for (const auto &[name, value] : fields)
        bytes += name + ": " + value + "\r\n";
    return bytes + "\r\n" + reply.body;
}

Reply bytesReply(const QByteArray &mimeType, const QByteArray &body)
{
    Reply reply(Json::object());
    reply.mimeType = mimeType;
    reply.body = body;
    return reply;
}

ApiRequest::ApiRequest(const QHttpServerRequest &http, std::optional<Session> session,
                       QHash<QString, QString> pathParameters)
    : m_http(http)
    , m_session(std::move(session))
    , m_pathParameters(std::move(pathParameters))
{ }

std::optional<qint64> ApiRequest::countQuery(const char *key) const
{
    const QUrlQuery query = m_http.query();
    const QString name = QLatin1String(key);
    // Absent and empty differ: "?n=" is present, fails the conversion and gives a 400, as "?n=-1"
    // does.
    if (!query.hasQueryItem(name))
        return std::nullopt;
    bool ok = false;
    const qint64 value = query.queryItemValue(name).toLongLong(&ok);
    if (!ok || value < 0)
        throw ApiError(400, QStringLiteral("参数 %1 必须是非负整数").arg(name));
    return value;
}

QString ApiRequest::formQuery(const char *key) const
{
    const QByteArray name = QByteArray(key) + '=';
    // The query stays encoded until it is split, so a "%26" inside a value does not cut it in two.
    const QByteArray query = m_http.url().query(QUrl::FullyEncoded).toLatin1();
    for (QByteArray item : query.split('&')) {
        if (!item.startsWith(name))
            continue;
        // Blanks are restored before percent-decoding, otherwise an encoded plus would be lost:
        // "a%2Bb+c" becomes "a+b c". The first item of that name wins.
        item = item.mid(name.size()).replace('+', ' ');
        return QUrl::fromPercentEncoding(item);
    }
    return QString();
}

Json ApiRequest::jsonObject() const
{
    const QByteArray body = m_http.body();
    if (nestedTooDeep(body))
        throw ApiError(400, QStringLiteral("请求内容嵌套过深"));
    // With exceptions switched off, a syntax error yields a discarded value instead of a throw.
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded())
        throw ApiError(400, QStringLiteral("请求内容不是有效的 JSON"));
    if (!value.is_object())
        throw ApiError(400, QStringLiteral("请求内容必须是 JSON 对象"));
    return value;
}

QString textMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw memberError(key);
    return fromJsonText(*it);
}

// The result points into object, which must stay alive while it is used; do not pass a temporary.
const Json &arrayMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        throw memberError(key);
    return *it;
}

QString textOrEmpty(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? fromJsonText(*it) : QString();
}

std::optional<QString> optionalTextMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw memberError(key);
    return fromJsonText(*it);
}

qint64 integerMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    // A number written as 5.0 is parsed as floating point and refused.
    if (it == object.end() || !it->is_number_integer())
        throw memberError(key);
    return it->get<qint64>();
}

bool optionalBoolMember(const Json &object, const char *key, bool fallback)
{
    // Only absence gives the fallback; an explicit null is refused, unlike in
    // optionalTextMember().
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_boolean())
        throw memberError(key);
    return it->get<bool>();
}

Json jsonText(const QString &text)
{
    return text.toStdString();
}

QString fromJsonText(const Json &value)
{
    // get_ref() throws when the value is not a string, so callers check is_string() first.
    return QString::fromStdString(value.get_ref<const std::string &>());
}

QByteArray serialize(const Json &value)
{
    // dump() would throw on invalid UTF-8; the replace handler writes U+FFFD instead. An indent of
    // -1 keeps the output on one line.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace zhixiu::devserver
