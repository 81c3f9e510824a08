#pragma once

#include "async/runtime.hpp"
#include "main/startup.hpp"

namespace tarnwick::daemon {

// The orderly shutdown, in its fixed order: the message on the shutdown channel; each supervisor
// awaited in spawn order (each kills its child); the DNS task, then the API task; the three
// nftables tables deleted; the iptables compatibility rules removed; the namespaces torn down, the
// last started first. Never fails: every task's outcome is discarded, every clean-up is best-effort.
Task<void> shut_down(DaemonTasks& tasks, HostNetworks& host);

}  // namespace tarnwick::daemon
