#pragma once

#include <cstdint>

#include "common/unique_fd.hpp"

namespace tarnwick::networking {

// A netlink socket bound in the calling thread's network namespace, in no multicast group, and the
// port id the kernel gave it.
struct BoundNetlinkSocket {
    UniqueFd fd;
    std::uint32_t port_id = 0;
};

// `protocol` is NETLINK_ROUTE, NETLINK_NETFILTER, ...; `type_flags` adds to SOCK_RAW | SOCK_CLOEXEC
// (SOCK_NONBLOCK, say). Fails with the system's error.
BoundNetlinkSocket open_netlink_socket(int protocol, int type_flags = 0);

}  // namespace tarnwick::networking
