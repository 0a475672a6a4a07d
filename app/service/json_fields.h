#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace zhixiu::json_fields {

// Tolerant reads of records from outside: an absent key, a wrong type or a value that is not an
// object at all reads as nothing, never as an exception.

inline const nlohmann::ordered_json *member(const nlohmann::ordered_json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline bool isTrue(const nlohmann::ordered_json &object, const char *key)
{
    const nlohmann::ordered_json *value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

inline bool isObject(const nlohmann::ordered_json &object, const char *key)
{
    const nlohmann::ordered_json *value = member(object, key);
    return value && value->is_object();
}

// An integer within the signed 64-bit range; a larger unsigned one would read as negative.
inline std::optional<std::int64_t> integer(const nlohmann::ordered_json &value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(number);
    }
    return value.get<std::int64_t>();
}

inline std::optional<std::int64_t> integerAt(const nlohmann::ordered_json &object, const char *key)
{
    const nlohmann::ordered_json *value = member(object, key);
    return value ? integer(*value) : std::nullopt;
}

} // namespace zhixiu::json_fields
