/*
 * The running single-shot timer is the outage; restarting it moves the one ended signal.
 */
#include "outage.h"

namespace zhixiu::devserver {

Outage::Outage(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Outage::ended);
}

void Outage::start(int durationMs)
{
    m_timer.start(durationMs);
}

} // namespace zhixiu::devserver
