#pragma once

#include "service/errors.h"

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace zhixiu::testing {

using json = nlohmann::ordered_json;

// How a service call ended: its value, or the kind and text of its failure.
struct Outcome
{
    std::optional<json> value;
    QString kind;
    QString text;
};

inline QCoro::Task<Outcome> capture(QCoro::Task<json> task)
{
    Outcome outcome;
    try {
        outcome.value = co_await task;
    } catch (const ServiceError &error) {
        outcome.kind = error.kindName();
        outcome.text = QString::fromUtf8(error.what());
    }
    co_return outcome;
}

inline Outcome settle(QCoro::Task<json> task)
{
    return QCoro::waitFor(capture(std::move(task)));
}

// Member order is not part of what the service sees as equal.
inline bool sameJson(const json &a, const json &b)
{
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

} // namespace zhixiu::testing
