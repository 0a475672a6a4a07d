#include "service/admin_api.h"

#include "service/chat_client.h"
#include "service/errors.h"
#include "service/json_fields.h"

namespace zhixiu::admin_api {

using json = nlohmann::ordered_json;

QString usersPath(const QString &query, qint64 offset)
{
    // Form encoding: the blank is the only character that does not stay percent-encoded.
    QByteArray encoded = QUrl::toPercentEncoding(query, QByteArrayLiteral(" "));
    encoded.replace(' ', '+');
    return QStringLiteral("/api/admin/users?q=") + QString::fromLatin1(encoded)
        + QStringLiteral("&offset=") + QString::number(offset);
}

QString userBase(const json &account)
{
    const json *id = json_fields::member(account, "id");
    const QString idText = id ? text(*id) : QString();
    // The id becomes a path segment; a slash or a query in it must not move the call.
    return QStringLiteral("/api/admin/users/")
        + QString::fromLatin1(QUrl::toPercentEncoding(idText));
}

QString policyPath(const QString &userBase)
{
    return userBase.isEmpty() ? QStringLiteral("/api/admin/policy")
                              : userBase + QStringLiteral("/policy");
}

QCoro::Task<json> listUsers(ChatClient &client, QString query, qint64 offset)
{
    const QString path = usersPath(query, offset);
    co_return co_await client.request(path);
}

QCoro::Task<void> createUser(ChatClient &client, json credentials)
{
    const QString path = QStringLiteral("/api/admin/users");
    co_await client.request(path, std::move(credentials));
}

QCoro::Task<json> read(ChatClient &client, QString path)
{
    co_return co_await client.request(path);
}

QCoro::Task<json> write(ChatClient &client, QString path, json body)
{
    co_return co_await client.request(path, std::move(body));
}

QCoro::Task<QUrl> fileDownload(ChatClient &client, QString userBase, QString fileId)
{
    const QString path = userBase + QStringLiteral("/files/")
        + QString::fromLatin1(QUrl::toPercentEncoding(fileId)) + QStringLiteral("/ticket");
    json body = json::object();
    const json answer = co_await client.request(path, std::move(body));
    const QString address = text(answer, "url");
    const QUrl url = client.base.resolved(QUrl(address, QUrl::StrictMode));
    // The address carries a download right; it may only lead back to the service.
    const QString scheme = url.scheme();
    if (address.isEmpty() || !url.isValid()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || ChatClient::originOf(url) != client.origin())
        throw MessageError(QStringLiteral("无法打开下载"));
    co_return url;
}

QString text(const json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QString();
    return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

QString text(const json &object, const char *key)
{
    const json *value = json_fields::member(object, key);
    return value ? text(*value) : QString();
}

json list(const json &object, const char *key)
{
    const json *value = json_fields::member(object, key);
    return value && value->is_array() ? *value : json::array();
}

json object(const json &object, const char *key)
{
    const json *value = json_fields::member(object, key);
    return value && value->is_object() ? *value : json::object();
}

} // namespace zhixiu::admin_api
