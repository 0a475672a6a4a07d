#include "service/campus_api.h"

#include "service/chat_client.h"

namespace zhixiu::campus_api {

using json = nlohmann::ordered_json;

QCoro::Task<json> services(ChatClient &client)
{
    const QString path = QStringLiteral("/api/campus/tqu/services");
    QCoro::Task<json> asking = client.request(path);
    co_return co_await asking;
}

QCoro::Task<json> connectService(ChatClient &client, QString key, json body)
{
    const QString path = QStringLiteral("/api/campus/tqu/services/")
        + QString::fromLatin1(QUrl::toPercentEncoding(key)) + QStringLiteral("/connect");
    std::optional<json> sent = std::move(body);
    QCoro::Task<json> asking = client.request(path, std::move(sent));
    co_return co_await asking;
}

} // namespace zhixiu::campus_api
