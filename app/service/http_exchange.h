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

// The most a JSON answer, frame or stored record may hold, and how deep it may nest: more is
// never a real answer, and an unbounded one could exhaust memory or the stack.
inline constexpr qint64 jsonBodyLimit = 8 * 1024 * 1024;
inline constexpr int jsonDepthLimit = 64;

struct HttpResponse
{
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// Sends one GET (empty verb body) or POST and waits for the whole response, at most `limit`
// in all; past the limit, or past `maxBody` bytes of answer, the request is aborted. Redirects
// are never followed: the request's headers (a token, a password) stay with the address they
// were meant for, and a 3xx answer is a failure. A null manager stands for a closed client.
// Anything short of a complete, bounded, non-redirect HTTP response throws TransportError.
QCoro::Task<HttpResponse> exchange(QNetworkAccessManager *http, QNetworkRequest request,
                                   QByteArray verb, QByteArray body,
                                   std::chrono::milliseconds limit, qint64 maxBody = jsonBodyLimit);

void applyHeaders(QNetworkRequest &request, const HeaderMap &headers);

// JSON text in UTF-8; text members that are not valid UTF-8 are replaced rather than thrown on.
QByteArray encodeJson(const nlohmann::ordered_json &value);

// Strictly valid UTF-8 JSON text nested at most jsonDepthLimit deep, or none.
std::optional<nlohmann::ordered_json> decodeUtf8Json(const QByteArray &bytes);

// JSON text nested at most jsonDepthLimit deep, or none; for frames and stored records.
std::optional<nlohmann::ordered_json> parseJson(const std::string &text);

} // namespace zhixiu
