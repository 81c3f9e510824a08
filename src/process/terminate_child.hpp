#pragma once

#include <chrono>

#include "async/task_types.hpp"
#include "async/subprocess.hpp"

namespace tarnwick::process {

// How long a killed child is waited for before it is left behind.
inline constexpr std::chrono::seconds kTerminateTimeout{5};

// Sends SIGKILL and waits for the child to end, at most kTerminateTimeout. Never fails: a failed
// signal is logged at debug, a failed wait is dropped, and a child still there after the time-out
// gets a warn record and is left to be reaped in the background once its handle goes.
Task<void> terminate_child(ChildProcess& child);

}  // namespace tarnwick::process
