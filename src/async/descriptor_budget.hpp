#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// How the process's open-files limit is shared out among what grows with traffic. A DNS query in
// flight holds a descriptor over UDP and two over TCP, an API connection one; left unbounded, a
// slow upstream or a pile of idle API clients takes every descriptor and nothing else can open one.
struct DescriptorBudget {
    // Held back for what does not grow with traffic: standard streams and logs, the runtime's
    // epoll and eventfds, listening sockets, netlink, the rules database with its journal, the
    // cache's Redis connection, namespace handles, and per app its pidfd and output pipes, plus
    // the pipes of the nft/iptables run going on. 128 covers a few dozen apps.
    static constexpr std::size_t kReserved = 128;
    // Below these a share is useless; with a limit this small they are given anyway (the reserve
    // is then overcommitted) rather than starving a server outright.
    static constexpr std::size_t kMinDnsQueries = 64;
    static constexpr std::size_t kMinApiConnections = 16;
    // Counted at most: beyond it a bound no longer protects descriptors, and the tasks it would let
    // in only use up memory (2,000 queries/s held 3 s each are 6,000).
    static constexpr std::uint64_t kMaxCounted = 65536;

    std::uint64_t open_files_limit = 0;  // the soft limit the shares come from
    std::size_t dns_queries = 0;         // descriptors of the DNS queries (UDP and TCP) in flight
    std::size_t api_connections = 0;     // open API connections

    // Three quarters of what is left after the reserve to DNS, the rest to the API.
    static DescriptorBudget for_limit(std::uint64_t open_files_limit) noexcept;
};

}  // namespace tarnwick
