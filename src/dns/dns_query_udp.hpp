#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "async/runtime.hpp"
#include "common/socket_address.hpp"
#include "dns/dns_service.hpp"

namespace tarnwick::dns {

struct UdpServerSocket;
class QueryDropWarning;

// One datagram a server loop read: answered right here when nothing has to wait (the thread that
// read it sends it); otherwise a query task finishes it, holding a place of the query budget.
// Without a place for its client the datagram is dropped. Never throws.
void serve_udp_query(const std::shared_ptr<const DnsService>& service, const std::shared_ptr<UdpServerSocket>& socket,
                     std::span<const std::uint8_t> datagram, const SocketAddress& client, const Executor& pool,
                     QueryDropWarning& drops);

}  // namespace tarnwick::dns
