/*
 * Turns a session's JSON into a ChatSession in one call, refusing a record without a text timeline
 * id and giving the two flags a fallback.
 */
#include "service/chat_session.h"

#include <stdexcept>

namespace zhixiu {

ChatSession ChatSession::read(const nlohmann::ordered_json &record, AbsentDemo absentDemo)
{
    if (!record.is_object())
        throw std::invalid_argument("session is not an object");
    const auto timeline = record.find("timeline_id");
    if (timeline == record.end() || !timeline->is_string())
        throw std::invalid_argument("session without a timeline");
    ChatSession session;
    session.record = record;
    session.timelineId = QString::fromStdString(timeline->get<std::string>());
    const auto demo = record.find("demo_enabled");
    // A value that is not a boolean counts as absent, so a "demo_enabled" of 1 read with
    // AbsentDemo::Disabled gives off.
    session.demoEnabled = demo == record.end() || !demo->is_boolean()
        ? absentDemo == AbsentDemo::Enabled
        : demo->get<bool>();
    const auto identity = record.find("development_identity");
    session.ticketMode
        = identity != record.end() && identity->is_boolean() && !identity->get<bool>();
    return session;
}

} // namespace zhixiu
