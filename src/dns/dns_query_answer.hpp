#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "async/task_types.hpp"
#include "dns/dns_service.hpp"
#include "dns/message.hpp"

namespace tarnwick::dns {

enum class QueryTransport : std::uint8_t { Udp, Tcp };

inline std::string_view transport_text(QueryTransport transport) {
    return transport == QueryTransport::Udp ? "udp" : "tcp";
}

struct QueryAnswer {
    std::vector<std::uint8_t> bytes;
    bool cache_hit = false;
};

// The answer for a parsed query that the dashboard did not take: from the cache when it holds one
// (carrying the query's id), else forwarded over the query's own transport and stored when
// cacheable. A query without a question skips the cache; a failed lookup forwards and stores
// nothing. Throws only when the forwarding's SERVFAIL cannot be encoded.
Task<QueryAnswer> cached_or_forwarded(const DnsService& service, QueryTransport transport, const Message& request,
                                      std::span<const std::uint8_t> request_bytes);

}  // namespace tarnwick::dns
