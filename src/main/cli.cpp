/*
 * Parses the command line into a config path and a verbosity level, printing help, version or
 * usage text on standard output when there is nothing to run.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <string_view>

#include "common/error.hpp"
#include "common/version.hpp"

namespace tarnwick::cli {
namespace {

// A closed standard output is not worth a failure: there is nobody left to tell.
void print_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string usage_text(std::string_view program) {
    return fmt::format("Usage: {0} <config-file.yaml> [-v|-vv|-vvv]\n       {0} --version\n", program);
}

}  // namespace

std::optional<CliArgs> parse_cli_args(std::span<const char* const> argv) {
    // A missing or null argv[0] falls back to a fixed name for the usage and version text.
    const std::string_view program = argv.empty() || argv[0] == nullptr ? "tarnwick" : argv[0];
    std::optional<std::string> config_path;
    unsigned verbosity = 0;

    // Arguments are handled in order and stop at the first null, so "a b --help" fails at "b"
    // before help is ever seen.
    for (std::size_t i = 1; i < argv.size() && argv[i] != nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            print_stdout(usage_text(program));
            return std::nullopt;
        }
        if (arg == "-V" || arg == "--version") {
            print_stdout(fmt::format("{} {}\n", program, kVersion));
            return std::nullopt;
        }
        unsigned step = 0;
        if (arg == "-v" || arg == "--verbose") {
            step = 1;
        } else if (arg == "-vv") {
            step = 2;
        } else if (arg == "-vvv") {
            step = 3;
        } else if (!arg.empty() && arg.front() == '-') {
            throw Error(fmt::format("unknown argument: {}", arg));
        } else if (config_path) {
            throw Error("config path is specified more than once");
        } else {
            config_path = std::string(arg);
            continue;
        }
        // Repeated flags add up, so "-v -vv" gives 3. The sum is held at 255 here and clamped to 3
        // on return.
        verbosity = std::min(255u, verbosity + step);
    }

    if (!config_path) {
        print_stdout(usage_text(program));
        return std::nullopt;
    }
    return CliArgs{std::move(*config_path), static_cast<std::uint8_t>(std::min(verbosity, 3u))};
}

}  // namespace tarnwick::cli
