#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace zhixiu {

// The conversation's session as "/api/chat/session" describes it, read in one place for the
// service's answer and for the copy kept in the device cache.
struct ChatSession
{
    // Which value an absent "demo_enabled" stands for: the service's answer counts it as on,
    // a cached copy as off.
    enum class AbsentDemo { Enabled, Disabled };

    // The whole answer, kept as it came.
    nlohmann::ordered_json record;
    QString timelineId;
    bool demoEnabled = true;
    // "development_identity" is false: the live connection needs a one-time ticket. Absent or
    // true both mean no ticket.
    bool ticketMode = false;

    // Throws std::invalid_argument unless `record` is an object with a text "timeline_id".
    static ChatSession read(const nlohmann::ordered_json &record, AbsentDemo absentDemo);
};

} // namespace zhixiu
