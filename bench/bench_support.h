#pragma once

// Small pieces the benchmarks share.

#include <QByteArray>
#include <QFile>

#include <nlohmann/json.hpp>

namespace bench {

// This process's resident set in KiB; -1 when it cannot be read.
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The live event that announces `message`.
inline nlohmann::ordered_json createdEvent(nlohmann::ordered_json message)
{
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["type"] = "message.created";
    event["seq"] = message["seq"];
    event["message"] = std::move(message);
    return event;
}

} // namespace bench
