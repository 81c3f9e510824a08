/*
 * Builds JSON answers. json_response sets the status and the JSON content type, then fills the
 * body through to_compact_json, where indent -1 gives one line.
 */
#include "api/json_response.hpp"

namespace tarnwick::api {

std::string to_compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ApiResponse json_response(const nlohmann::ordered_json& value, unsigned status) {
    ApiResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = to_compact_json(value);
    return response;
}

}  // namespace tarnwick::api
