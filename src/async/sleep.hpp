#pragma once

#include <chrono>

#include "async/task_types.hpp"

namespace tarnwick {

// Waits `duration` on the caller's executor; cancelling the wait ends it with operation_aborted.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace tarnwick
