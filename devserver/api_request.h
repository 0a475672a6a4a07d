#pragma once

#include "auth_service.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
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
    // How the body goes out: whole; or, as test faults of downloads, without a declared length
    // and ended by closing the connection, or the head and half the body and then nothing.
    enum class Delivery { Whole, UntilClose, Stall };
    Delivery delivery = Delivery::Whole;
    // Set when the answer waits for slow work (password hashing), which must not hold up the
    // event loop: the server runs it on a worker thread and then, on the event loop, the step
    // it returned, which makes the reply (and may throw as a handler does).
    std::function<std::function<Reply()>()> slowWork;
};

// A reply that `finish` makes on the event loop from what `work` computed on a worker thread.
// `work` must touch nothing but its own captures: the database belongs to the event loop.
template<typename T>
Reply afterSlowWork(std::function<T()> work, std::function<Reply(const T &)> finish)
{
    Reply reply(Json::object());
    reply.slowWork = [work = std::move(work), finish = std::move(finish)] {
        return std::function<Reply()>([result = work(), finish] { return finish(result); });
    };
    return reply;
}

Reply errorReply(int status, const QString &detail);
// The whole HTTP/1.1 response of a whole reply, written by hand where no responder is at hand;
// with `closing` it tells the peer that the connection ends after it.
QByteArray responseBytes(const Reply &reply, bool closing);
// Raw bytes of the given media type with 200.
Reply bytesReply(const QByteArray &mimeType, const QByteArray &body);

// What a handler sees of a request: the HTTP request and, on bearer routes, the session.
class ApiRequest
{
public:
    ApiRequest(const QHttpServerRequest &http, std::optional<Session> session,
               QHash<QString, QString> pathParameters = {});

    const QHttpServerRequest &http() const { return m_http; }
    // The segment a route pattern named "{name}" matched.
    QString pathParameter(const QString &name) const { return m_pathParameters.value(name); }
    // A query parameter as a whole number >= 0: nothing when absent, ApiError 400 when it is
    // anything else.
    std::optional<qint64> countQuery(const char *key) const;
    // A query parameter decoded as an HTML form encodes it ("+" is a blank, then UTF-8
    // percent-encoding); empty when absent.
    QString formQuery(const char *key) const;
    // Only on bearer routes, where the server has already refused requests without a session.
    const Session &session() const { return *m_session; }
    const Account &account() const { return m_session->account; }

    // The body as a JSON object; ApiError 400 when it is anything else.
    Json jsonObject() const;

private:
    const QHttpServerRequest &m_http;
    std::optional<Session> m_session;
    QHash<QString, QString> m_pathParameters;
};

// Members of a request object; a missing member or one of another type is ApiError 400.
QString textMember(const Json &object, const char *key);
const Json &arrayMember(const Json &object, const char *key);
// The member's text, or an empty text when it is absent or not text.
QString textOrEmpty(const Json &object, const char *key);
// A text member that may also be null or absent (nothing then); ApiError 400 for other types.
std::optional<QString> optionalTextMember(const Json &object, const char *key);
// A whole-number member; ApiError 400 when missing or of another type.
qint64 integerMember(const Json &object, const char *key);
// An optional boolean member: fallback when absent, ApiError 400 when of another type.
bool optionalBoolMember(const Json &object, const char *key, bool fallback);

Json jsonText(const QString &text);
QString fromJsonText(const Json &value);
QByteArray serialize(const Json &value);

} // namespace zhixiu::devserver
