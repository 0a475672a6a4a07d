#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QNetworkRequest>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace zhixiu {

// Request headers by name, as the service calls take them.
using HeaderMap = QMap<QString, QString>;

struct HttpResponse
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// Sends one GET (empty verb body) or POST and waits for the whole response, at most `limit`;
// past the limit the request is aborted. A null manager stands for a closed client. Anything
// short of a complete HTTP response throws TransportError.
QCoro::Task<HttpResponse> exchange(QNetworkAccessManager *http, QNetworkRequest request,
                                   QByteArray verb, QByteArray body,
                                   std::chrono::milliseconds limit);

void applyHeaders(QNetworkRequest &request, const HeaderMap &headers);

// JSON text in UTF-8; text members that are not valid UTF-8 are replaced rather than thrown on.
QByteArray encodeJson(const nlohmann::ordered_json &value);

// Strictly valid UTF-8 JSON text, or none.
std::optional<nlohmann::ordered_json> decodeUtf8Json(const QByteArray &bytes);

} // namespace zhixiu
