#pragma once

#include <QCoroTask>
#include <QtGlobal>

class QObject;
class QWebSocket;

namespace zhixiu {

class ChatClient;

// The service side of the live connection, kept apart from the request/response client.
namespace chat_socket {

// In ticket mode fetches a fresh one-time ticket into client.ticket. When that fails and the
// service no longer knows the token, signs out through onUnauthorized and throws LoginRequired;
// otherwise passes the ticket failure on.
QCoro::Task<void> prepareSocket(ChatClient &client);

// Opens the event socket after event number `cursor`; it opens in the background and reports
// failure through its own signals.
QWebSocket *connect(ChatClient &client, qint64 cursor, QObject *parent);

} // namespace chat_socket
} // namespace zhixiu
