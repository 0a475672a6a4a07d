/*
 * Keeps the live connection going: connect() opens a socket, frame() hands its events to takeIn(),
 * and disconnected() plans the next attempt with a growing, scattered delay. Each attempt has a
 * number in m_generation that its handlers carry, so late signals of an older socket are ignored.
 * The heartbeat notices a socket that no longer sends, the watchdog one that has gone silent, and
 * synchronize() fills gaps over HTTP. Opening a socket does not make m_connected true; the code
 * here only clears it.
 */
#include "service/beta_diagnostics.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/log.h"

#include <QCoreApplication>
#include <QWebSocket>

#include <algorithm>
#include <stdexcept>

namespace zhixiu {

namespace {

constexpr auto heartbeatInterval = std::chrono::seconds(20);
// Counted in watchdog ticks of 5 s, so a connection is replaced 10 to 15 s after its last usable
// frame.
constexpr int staleLimit = 3;

// Within 20 % of the written delay either way, so that the clients a service restart drops
// together do not all come back in the same second.
std::chrono::milliseconds jittered(platform::SecureRandom &random, std::chrono::milliseconds delay)
{
    constexpr qint64 span = 0xFFFF;
    const QByteArray drawn = random.bytes(2);
    // Two bytes give 0 to 65535. Should fewer come back, the middle value leaves the delay
    // practically unchanged.
    const qint64 u
        = drawn.size() == 2 ? (qint64(quint8(drawn[0])) << 8) | quint8(drawn[1]) : span / 2;
    // The factor runs from 4/5 at u = 0 to 6/5 at u = span, so 2000 ms becomes 1600 to 2400 ms.
    return std::chrono::milliseconds(delay.count() * (4 * span + 2 * u) / (5 * span));
}

} // namespace

void ChatStore::initializeTimers()
{
    m_debounce.setSingleShot(true);
    m_draftDebounce.setSingleShot(true);
    // Has to be single-shot: it is then inactive when it fires, and connect() refuses to run while
    // it is active.
    m_reconnect.setSingleShot(true);
    QObject::connect(&m_draftDebounce, &QTimer::timeout, this, [this] { writeDraft(); });
    // Typing just before quitting is kept too.
    if (QCoreApplication *application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, this,
                         [this] { writeDraft(); });
    QObject::connect(&m_debounce, &QTimer::timeout, this, [this] { persistCache(); });
    QObject::connect(&m_reconnect, &QTimer::timeout, this, [this] { reconnectFired(); });
    QObject::connect(&m_heartbeat, &QTimer::timeout, this, [this] { heartbeat(); });
    QObject::connect(&m_watchdog, &QTimer::timeout, this, [this] { watchdogTick(); });
}

void ChatStore::reconnectFired()
{
    // Until start-up has succeeded once, the timer stands for its retry.
    if (!m_initialized)
        runDetached(initialize());
    else
        runDetached(connect());
}

void ChatStore::dropSocket()
{
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    // Detached before closing, so the closing itself is not reported to disconnected() as a loss
    // that needs a reconnect.
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}

QCoro::Task<void> ChatStore::connect()
{
    // A running timer means an attempt is already planned; whoever wants one at once stops
    // m_reconnect first.
    if (m_disposed || m_connecting || m_reconnect.isActive())
        co_return;
    m_connecting = true;
    const int generation = ++m_generation;
    m_connected = false;
    m_thinking = false;
    m_reconnect.stop();
    notifyChanged();
    m_heartbeat.stop();
    dropSocket();

    QPointer<ChatStore> self(this);
    try {
        if (!m_client)
            throw std::runtime_error("client closed");
        co_await m_client->prepareSocket();
        if (!self)
            co_return;
        if (m_disposed || !m_client) {
            m_connecting = false;
            co_return;
        }
        // The cursor is read after the wait, so it includes events taken in meanwhile.
        QWebSocket *socket = m_client->connect(m_cursor, this);
        m_socket = socket;
        // One loss may be reported both as an error and as a disconnect; m_lastDropped makes
        // disconnected() count it once.
        QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                         [this, generation] { disconnected(generation); });
        QObject::connect(socket, &QWebSocket::disconnected, this,
                         [this, generation] { disconnected(generation); });
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, generation](const QString &text) { frame(generation, text); });
        // Every frame of the service is text; anything else means the stream is broken.
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                         [this, generation] { frame(generation, QString()); });
        m_timers->start(m_heartbeat, ChatTimer::Heartbeat, heartbeatInterval);
    } catch (...) {
        if (!self)
            co_return;
        qCDebug(lcStore) << "connection attempt failed:" << currentErrorKind();
        // Treated as a lost connection, so a failed attempt gets the same back-off.
        disconnected(generation);
    }
    m_connecting = false;
}

void ChatStore::heartbeat()
{
    if (!m_connected || !m_socket)
        return;
    // The call returns the number of bytes sent, and "ping" has four.
    if (m_socket->sendTextMessage(QStringLiteral("ping")) != 4)
        disconnected(m_generation);
}

void ChatStore::frame(int generation, const QString &text)
{
    // A lost socket stays attached until the next connect(), so its remaining frames are turned
    // away here.
    if (m_disposed || generation != m_generation || m_lastDropped == generation)
        return;
    try {
        const std::optional<json> event = parseJson(text.toStdString());
        if (!event || !event->is_object())
            throw std::invalid_argument("frame is not an object");
        // An event that cannot be taken in drops the connection, and the stale count is reset only
        // after success.
        takeIn(*event, QStringLiteral("websocket"));
        m_staleTicks = 0;
    } catch (...) {
        qCDebug(lcStore) << "unreadable frame:" << currentErrorKind();
        disconnected(generation);
    }
}

void ChatStore::disconnected(int generation)
{
    if (m_disposed || generation != m_generation || m_lastDropped == generation)
        return;
    m_lastDropped = generation;
    ++m_reconnectAttempts;
    if (m_client) {
        json event;
        event["event"] = "socket_disconnected";
        m_client->diagnostics()->record(std::move(event));
    }
    m_heartbeat.stop();
    m_connected = false;
    m_thinking = false;
    notifyChanged();
    m_reconnect.stop();
    // The waits before jitter are 2, 4, 8, 16 and 32 s, then 60 s from the sixth loss on, where 64
    // is capped.
    const int step = std::min(m_reconnectAttempts - 1, 5);
    const qint64 seconds = std::min<qint64>(qint64(2) << step, 60);
    m_timers->start(m_reconnect, ChatTimer::Reconnect,
                    jittered(*m_random, std::chrono::seconds(seconds)));
}

void ChatStore::watchdogTick()
{
    ++m_staleTicks;
    // Without a live connection each tick catches up over HTTP instead.
    if (!m_connected || m_staleTicks >= staleLimit)
        runDetached(synchronize());
    // Also replaces a socket that still counts as connected. Resetting the count gives the new one
    // its full three ticks.
    if (m_staleTicks >= staleLimit && !m_reconnect.isActive()) {
        m_staleTicks = 0;
        runDetached(connect());
    }
}

QCoro::Task<void> ChatStore::resume()
{
    if (m_disposed)
        co_return;
    // A start-up still failing is tried again now rather than replaced by a reconnect.
    if (!m_initialized) {
        // Stopped so that the pending retry does not fire as well and connect() is not held back
        // at the end of start-up.
        m_reconnect.stop();
        co_await initialize();
        co_return;
    }
    if (!m_loaded)
        co_return;
    m_cooldown.stop();
    // Waits for neither the planned reconnect nor the next watchdog tick, as the user is looking
    // now.
    if (!m_connected || m_staleTicks > staleLimit - 1) {
        m_reconnect.stop();
        runDetached(connect());
    }
    co_await synchronize();
}

} // namespace zhixiu
