#pragma once

#include <string_view>

namespace tarnwick {

// What --version prints and GET /api/v1/version answers.
inline constexpr std::string_view kVersion = "0.0.0-dev";

}  // namespace tarnwick
