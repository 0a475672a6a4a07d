#pragma once

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

namespace zhixiu {

class ChatClient;

// The campus calls of the service. Answers are handed on as the service sent them; callers
// read them tolerantly.
namespace campus_api {

// The campus services' states, a member per service key.
QCoro::Task<nlohmann::ordered_json> services(ChatClient &client);
// Hands one campus service's business cookies over; resolves to the service's new state.
QCoro::Task<nlohmann::ordered_json> connectService(ChatClient &client, QString key,
                                                   nlohmann::ordered_json body);

} // namespace campus_api
} // namespace zhixiu
