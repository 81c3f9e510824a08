#pragma once

namespace tarnwick {

// The daemon writes scripts into pipes of tools that may exit before reading them; a write then has
// to fail with EPIPE instead of killing the daemon. Children get the default disposition back
// (see spawn_child). Call once at the start of main, before any thread exists.
void ignore_sigpipe() noexcept;

}  // namespace tarnwick
