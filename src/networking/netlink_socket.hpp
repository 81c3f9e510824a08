#pragma once

#include <cstdint>
#include <span>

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

// One datagram read from a netlink socket into `buffer` (read again after EINTR). `error` is the
// errno of a failed read, EMSGSIZE for a datagram cut at the buffer; `datagram` is empty for one
// from anyone but the kernel.
struct NetlinkReceive {
    int error = 0;
    std::span<const std::uint8_t> datagram;
};
NetlinkReceive receive_netlink(int fd, std::span<std::uint8_t> buffer, int flags);

}  // namespace tarnwick::networking
