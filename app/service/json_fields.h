#pragma once

#include <nlohmann/json.hpp>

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

} // namespace zhixiu::json_fields
