#pragma once

#include <QAbstractHttpServer>
#include <QJsonObject>

namespace zhixiu::tqusim {

class Campus;
class RequestLog;

// The tests' plain-HTTP side door on 127.0.0.1: accounts, sessions, scenario switches and the
// request log, all as JSON.
class ControlApi : public QAbstractHttpServer
{
    Q_OBJECT

public:
    ControlApi(Campus &campus, RequestLog &log, QObject *parent = nullptr);

    // Listens on 127.0.0.1; the port, or 0 when it cannot.
    quint16 listen(quint16 port);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Answer
    {
        int status;
        QJsonObject body;
    };

    Answer answer(const QHttpServerRequest &request);
    Answer accounts() const;
    Answer setAccount(const QJsonObject &body);
    Answer freeze(const QJsonObject &body);
    Answer expire(const QJsonObject &body);

    Campus &m_campus;
    RequestLog &m_log;
};

} // namespace zhixiu::tqusim
