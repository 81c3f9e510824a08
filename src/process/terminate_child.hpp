#pragma once

#include <chrono>

#include "async/subprocess.hpp"
#include "async/task_types.hpp"

namespace tarnwick::process {

// How long a killed child is waited for before it is left behind.
inline constexpr std::chrono::seconds kTerminateTimeout{5};

// Sends SIGKILL to the child and to its process group, and waits for the child to end, at most
// kTerminateTimeout. Never fails: a failed signal to the child is logged at debug, a failed wait is
// dropped, and a child still there after the time-out gets a warn record and is left to be reaped
// in the background once its handle goes.
Task<void> terminate_child(ChildProcess& child);

// Sends SIGKILL to every process left in the group the child leads. True when anything was left;
// a failure other than an empty group is logged at debug.
bool kill_process_group(const ChildProcess& child);

}  // namespace tarnwick::process
