#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/http_message.hpp"

namespace tarnwick::api {

// Compact JSON, bytes that are not UTF-8 replaced by U+FFFD: never throws on the text it holds.
std::string to_compact_json(const nlohmann::ordered_json& value);

// An answer with `status`, the content type "application/json" and `value` as compact JSON.
ApiResponse json_response(const nlohmann::ordered_json& value, unsigned status = 200);

// The same for any value with a to_json.
template <typename T>
ApiResponse json_response_of(const T& value, unsigned status = 200) {
    return json_response(nlohmann::ordered_json(value), status);
}

}  // namespace tarnwick::api
