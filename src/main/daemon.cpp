#include "main/daemon.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "main/cli.hpp"

namespace tarnwick {

void run_daemon(std::span<const char* const> argv) {
    const auto args = cli::parse_cli_args(argv);
    if (!args) {
        return;
    }
    log::install({.threshold = log::threshold_for_verbosity(args->verbosity),
                  .colour = log::colour_wanted_for_stderr()});
    TW_DEBUG(log::target::core, "verbosity level set to {}", args->verbosity);

    const auto config_path = config::canonicalize_config_path(args->config_path);
    const auto config = config::Config::load_from_file(config_path);

    throw Error("daemon start-up is not available in this build yet");
}

}  // namespace tarnwick
