#pragma once

#include <QObject>
#include <QTimer>

namespace zhixiu::devserver {

// A window in which the service stops answering, for fault tests: HTTP requests and WebSocket
// frames go unanswered while it lasts, and every connection that saw it is cut at its end.
class Outage : public QObject
{
    Q_OBJECT

public:
    explicit Outage(QObject *parent = nullptr);

    bool active() const { return m_timer.isActive(); }
    // Starts the window, or moves the end of a running one to durationMs from now.
    void start(int durationMs);

Q_SIGNALS:
    void ended();

private:
    QTimer m_timer;
};

} // namespace zhixiu::devserver
