#pragma once

#include <span>

#include "async/task_types.hpp"

namespace tarnwick::daemon {

// The main task: command line, logger, start-up, main wait and shutdown. Returns normally for an
// orderly end (and when there is nothing to run); throws the error that ends the daemon otherwise,
// leaving in place whatever start-up had made.
Task<void> run_daemon(std::span<const char* const> argv, Executor blocking_pool);

}  // namespace tarnwick::daemon
