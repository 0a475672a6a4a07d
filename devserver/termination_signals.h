#pragma once

#include <QObject>

class QSocketNotifier;

namespace zhixiu::devserver {

// Turns SIGTERM and SIGINT into a Qt signal on the event loop, so the server shuts down
// through its destructors instead of dying mid-write.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received();

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace zhixiu::devserver
