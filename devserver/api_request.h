#pragma once

#include "auth_service.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

class QHttpServerRequest;

namespace zhixiu::devserver {

using Json = nlohmann::ordered_json;

inline constexpr qsizetype maxJsonBodyBytes = 1024 * 1024;

// A refusal: the request is answered with status and {"detail": detail}.
class ApiError : public std::exception
{
public:
    ApiError(int status, QString detail);
    int status() const { return m_status; }
    const QString &detail() const { return m_detail; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    int m_status;
    QString m_detail;
    std::string m_what;
};

struct Reply
{
    // Most answers are a JSON value with 200; handlers simply return the value.
    Reply(const Json &value, int status = 200);

    int status;
    QByteArray mimeType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

Reply errorReply(int status, const QString &detail);

// What a handler sees of a request: the HTTP request and, on bearer routes, the session.
class ApiRequest
{
public:
    ApiRequest(const QHttpServerRequest &http, std::optional<Session> session);

    const QHttpServerRequest &http() const { return m_http; }
    // Only on bearer routes, where the server has already refused requests without a session.
    const Session &session() const { return *m_session; }
    const Account &account() const { return m_session->account; }

    // The body as a JSON object; ApiError 400 when it is anything else.
    Json jsonObject() const;

private:
    const QHttpServerRequest &m_http;
    std::optional<Session> m_session;
};

// Members of a request object; a missing member or one of another type is ApiError 400.
QString textMember(const Json &object, const char *key);
const Json &arrayMember(const Json &object, const char *key);
// An optional boolean member: fallback when absent, ApiError 400 when of another type.
bool optionalBoolMember(const Json &object, const char *key, bool fallback);

Json jsonText(const QString &text);
QString fromJsonText(const Json &value);
QByteArray serialize(const Json &value);

} // namespace zhixiu::devserver
