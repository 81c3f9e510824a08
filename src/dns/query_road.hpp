#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/task_types.hpp"
#include "common/log.hpp"
#include "common/socket_address.hpp"
#include "dns/dns_service.hpp"
#include "dns/message.hpp"
#include "dns/message_rules.hpp"
#include "dns/routing_updates.hpp"

namespace tarnwick::dns {

enum class QueryTransport : std::uint8_t { Udp, Tcp };

inline std::string_view transport_text(QueryTransport transport) {
    return transport == QueryTransport::Udp ? "udp" : "tcp";
}

// One query's road, the same for both transports: parse, records, dashboard, cache, forwarding,
// inspection and routing update, ending with the answer to send and its response line. Sending is
// the transport's part. The road first goes as far as it can without waiting, so that an answer
// from the memory cache that brings nothing new is answered where the query was read; only what
// must wait (Redis, the upstreams, a pending address, a sync or reload) takes a task.
class QueryRoad {
public:
    QueryRoad(QueryTransport transport, SocketAddress client) : transport_(transport), client_(std::move(client)) {}

    // Parses `request` and goes on while nothing has to wait; true when the answer is ready. The
    // records go into `records`, the response line last. Throws the failure step's error.
    bool advance(const DnsService& service, std::span<const std::uint8_t> request, log::Batch& records);
    // The rest of the road after advance() gave false.
    Task<void> finish(const DnsService& service, log::Batch& records);

    // The parsed request; once advance() gave false, parsed from the road's own copy of it.
    const Message& request() const noexcept { return *request_; }
    std::span<const std::uint8_t> answer() const noexcept { return answer_; }
    bool is_dashboard() const noexcept { return dashboard_; }
    const SocketAddress& client() const noexcept { return client_; }

private:
    enum class Stage : std::uint8_t { Lookup, Forward, Routing, Done };

    // The cache's outcomes: the warn line of a failed lookup (inside its catch), a hit, a miss.
    void lookup_failed(log::Batch& records) const;
    void take_cached(const DnsService& service, CacheHit cached, log::Batch& records);
    void miss(bool lookup_failed, log::Batch& records);
    // From a known answer and its inspection on: the routing update's in-memory step.
    void inspect(const DnsService& service, ResponseInspection inspection, log::Batch& records);
    void respond(log::Batch& records);

    QueryTransport transport_;
    SocketAddress client_;
    Stage stage_ = Stage::Done;
    std::vector<std::uint8_t> request_bytes_;  // kept only when the road must wait
    std::optional<Message> request_;           // points into the bytes it was parsed from
    DnsQueryLog query_log_;
    std::optional<std::string> key_;
    bool store_ = false;  // a forwarded answer goes into the cache when cacheable
    std::vector<std::uint8_t> answer_;
    bool dashboard_ = false;
    DnsResponseLog response_log_;
    std::optional<DnsResolution> resolution_;
    std::optional<RoutingUpdates::Wait> routing_wait_;
};

// The routing update's outcome in the response fields, with its debug or warn line.
void report_routing_outcome(log::Batch& records, const DnsResolution& resolution, const RoutingUpdateOutcome& outcome,
                            DnsResponseLog& response);

}  // namespace tarnwick::dns
