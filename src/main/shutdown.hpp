#pragma once

#include <chrono>

#include "async/task_types.hpp"
#include "dns/dns_service.hpp"
#include "main/startup.hpp"

namespace tarnwick::daemon {

// A write of the DNS side still running at the stop may hold the tables this long before they are
// deleted anyway.
inline constexpr std::chrono::seconds kStopWriterWait{5};

// The orderly shutdown, in its fixed order: the message on the shutdown channel; each supervisor
// awaited in spawn order (each kills its child); the DNS task, then the API task; the DNS side's
// writer lock, waited for at most kStopWriterWait; the three nftables tables deleted; the iptables
// compatibility rules removed; the namespaces torn down, the last started first. Never fails: every
// task's outcome is discarded, every clean-up is best-effort.
Task<void> shut_down(DaemonTasks& tasks, HostNetworks& host, const dns::DnsService& dns);

}  // namespace tarnwick::daemon
