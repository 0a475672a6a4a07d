#pragma once

#include "scripted_server.h"
#include "service/chat_timers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace zhixiu::testing {

// The worker's 2 s poll shortened; the store's timers stay as they are.
class FastModelPoll : public ChatTimers
{
public:
    std::chrono::milliseconds scaled(ChatTimer which, std::chrono::milliseconds nominal) override
    {
        return which == ChatTimer::ModelPoll ? std::chrono::milliseconds(40) : nominal;
    }
};

// How many of the received requests went to target.
inline int countOf(const QList<ReceivedRequest> &received, const QByteArray &target)
{
    return int(
        std::count_if(received.cbegin(), received.cend(),
                      [&target](const ReceivedRequest &each) { return each.target == target; }));
}

// An OpenAI-style answer whose content is the given text.
inline ScriptedReply completion(const std::string &content)
{
    const nlohmann::ordered_json answer
        = {{"id", "c1"},
           {"object", "chat.completion"},
           {"choices",
            {{{"index", 0},
              {"message", {{"role", "assistant"}, {"content", content}}},
              {"finish_reason", "stop"}}}}};
    return ScriptedReply {200, QByteArray::fromStdString(answer.dump())};
}

} // namespace zhixiu::testing
