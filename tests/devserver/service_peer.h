#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace nlohmann {

// Lets QCOMPARE print JSON values.
inline char *toString(const ordered_json &value)
{
    return qstrdup(value.dump().c_str());
}

} // namespace nlohmann

namespace zhixiu::testing {

using Json = nlohmann::ordered_json;

// One HTTP answer of the devserver.
struct Answer
{
    // 0 when no answer came (connection failed or closed).
    int status = 0;
    QByteArray body;
    Json json;
    QList<QPair<QByteArray, QByteArray>> headers;

    QString detail() const;
    QString text(const char *key) const;
    QByteArray header(const QByteArray &name) const;
};

// A small HTTP client for the devserver's API: JSON in, status and JSON out.
class ServicePeer
{
public:
    explicit ServicePeer(QUrl origin);

    QUrl origin() const { return m_origin; }
    // The bearer token of a fresh sign-in; empty on failure.
    QString login(const QString &username, const QString &password);
    Answer get(const QString &path, const QString &token = {});
    Answer post(const QString &path, const Json &body, const QString &token = {});
    Answer upload(const QString &filename, const QByteArray &bytes, const QString &token);
    // Writes the bytes as they are on a connection of its own and reads one answer (its head
    // and as much body as it declares), without waiting for the connection to close.
    Answer raw(const QByteArray &request);
    // Sends all requests at once and waits for every answer.
    QList<Answer> postConcurrently(const QString &path, const Json &body, const QString &token,
                                   int count);
    // A one-time socket ticket of the account.
    QString ticket(const QString &token);
    // The socket URL for a ticket and cursor.
    QUrl socketUrl(const QString &ticket, qint64 afterSeq,
                   const QString &path = QStringLiteral("/api/chat/ws")) const;

private:
    QNetworkReply *start(const QByteArray &method, const QString &path, const QByteArray &body,
                         const QString &token, const QByteArray &contentType);
    static Answer finish(QNetworkReply *reply);

    QUrl m_origin;
    QNetworkAccessManager m_network;
};

// A client socket that keeps every frame the devserver sends, decoded as JSON.
class LiveSocket : public QObject
{
    Q_OBJECT

public:
    explicit LiveSocket(const QUrl &url);

    QWebSocket &socket() { return m_socket; }
    QList<Json> frames;
    bool opened = false;
    bool closed = false;

    // Waits until a frame not yet taken satisfies the predicate and returns it, having taken
    // every frame up to it; nothing on time-out or when the socket closes first.
    std::optional<Json> next(const std::function<bool(const Json &)> &predicate,
                             int timeoutMs = 10000);
    std::optional<Json> next(const char *type, int timeoutMs = 10000);
    // Waits until the server has closed the socket.
    bool waitClosed(int timeoutMs = 10000);

private:
    QWebSocket m_socket;
    qsizetype m_taken = 0;
};

} // namespace zhixiu::testing
