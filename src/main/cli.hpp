#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwick::cli {

struct CliArgs {
    std::string config_path;     // as typed, not yet made absolute
    std::uint8_t verbosity = 0;  // 0 to 3
};

// Walks the process arguments. Prints help, version or usage on standard output and returns nothing
// when there is nothing to run; throws "unknown argument: {}" or
// "config path is specified more than once".
std::optional<CliArgs> parse_cli_args(std::span<const char* const> argv);

}  // namespace tarnwick::cli
