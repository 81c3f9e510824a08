#pragma once

#include <string_view>

namespace tarnwick::config {

// A name the kernel accepts for a network interface and that is safe inside a quoted nft string: at
// most 15 bytes, not "." or "..", and without "/", ":", white space, double quotes, backslashes or
// control characters.
bool is_valid_interface_name(std::string_view name);

}  // namespace tarnwick::config
