#pragma once

#include <cstddef>
#include <cstdint>

#include "async/bounded_channel.hpp"

namespace tarnwick::process {

// A command to one app's supervisor.
enum class ProcessCommand : std::uint8_t {
    // Kill the running child and start the app again after the back-off, whatever its policy.
    Restart,
};

// Unread commands a supervisor's channel holds before a sender has to wait.
inline constexpr std::size_t kCommandCapacity = 8;

using CommandSender = BoundedSender<ProcessCommand>;
using CommandReceiver = BoundedReceiver<ProcessCommand>;

}  // namespace tarnwick::process
