#pragma once

#include <span>

namespace tarnwick {

// The main task: command line, logger, start-up, main wait and shutdown. Returns normally for an
// orderly end (and when there is nothing to run); throws the error that ends the daemon otherwise.
void run_daemon(std::span<const char* const> argv);

}  // namespace tarnwick
