#pragma once

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace tarnwick::config {

// The Config as a JSON value for callers that embed it; keys in declaration order.
nlohmann::ordered_json config_to_json(const Config& config);

}  // namespace tarnwick::config
