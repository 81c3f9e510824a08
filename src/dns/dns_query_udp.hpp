#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "async/runtime.hpp"
#include "common/socket_address.hpp"
#include "dns/dns_service.hpp"

namespace tarnwick::dns {

struct UdpServerSocket;

// The warn line for datagrams dropped beyond the query bound, at most once a second, so a flood
// cannot flood the log as well.
class QueryDropWarning {
public:
    void dropped(std::size_t in_flight) noexcept;

private:
    std::atomic<std::int64_t> next_allowed_{0};  // steady clock, nanoseconds
};

// One datagram a server loop read: answered right here when nothing has to wait (the thread that
// read it sends it); otherwise a query task finishes it, holding one of the service's query permits.
// Without a free permit the datagram is dropped. Never throws.
void serve_udp_query(const std::shared_ptr<const DnsService>& service, const std::shared_ptr<UdpServerSocket>& socket,
                     std::span<const std::uint8_t> datagram, const SocketAddress& client, const Executor& pool,
                     QueryDropWarning& drops);

}  // namespace tarnwick::dns
