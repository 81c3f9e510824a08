#pragma once

#include "async/task_types.hpp"

namespace tarnwick::networking {

// Turn the host's IPv4 (IPv6) forwarding on, so the namespaces' packets pass through. The file is
// read, and "1\n" written only when it does not read "1" already, on `blocking_pool` (the
// runtime's blocking executor); the info record "enabled IPv4 forwarding" says when it was written.
// Fails with "cannot read /proc/sys/net/ipv4/ip_forward" or "cannot enable IPv4 forwarding (need
// root?)" over the system's error. The setting is never restored.
Task<void> ensure_ipv4_forwarding(Executor blocking_pool);
Task<void> ensure_ipv6_forwarding(Executor blocking_pool);

}  // namespace tarnwick::networking
