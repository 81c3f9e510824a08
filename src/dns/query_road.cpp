/*
 * Carries one DNS query from request to logged response through a small state machine in stage_.
 * advance does the part that needs no waiting: it parses, logs the query, answers dashboard
 * queries and checks the in-memory cache. It returns true when the query is already done.
 * Otherwise finish runs the remaining stages in order: Lookup (Redis), Forward (upstream, then
 * store), Routing (await the routing update). Each stage may set the next, and respond marks Done
 * and writes the response line. All lines go into the caller's log batch.
 */
#include "dns/query_road.hpp"

#include <fmt/format.h>
#include <string>
#include <utility>
#include <variant>

#include "async/async_error.hpp"
#include "common/error.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;

}  // namespace

// The update counts as scheduled only when its script was applied and no failure was reported. A
// failure yields only the warning.
void report_routing_outcome(log::Batch& records, const DnsResolution& resolution, const RoutingUpdateOutcome& outcome,
                            DnsResponseLog& response) {
    response.route_update_scheduled = outcome.script_applied && !outcome.failure;
    if (outcome.failure) {
        TW_BATCH_WARN(records, kTarget, "sync nft before dns response failed: {}", outcome.failure->inline_text());
        return;
    }
    if (outcome.script_applied) {
        TW_BATCH_DEBUG(records, kTarget, "nft {} synced before dns response name={} ipv4={} ipv6={}",
                       outcome.whitelist ? "whitelist" : "routing", resolution.domain,
                       format_ipv4_list(resolution.ipv4), format_ipv6_list(resolution.ipv6));
    }
}

bool QueryRoad::advance(const DnsService& service, std::span<const std::uint8_t> request, log::Batch& records) {
    ParseError failure;
    request_ = Message::try_parse(request, &failure);
    if (!request_) {
        // The parse error's text is kept as a second line of the thrown Error, under the line
        // naming the transport, client and size.
        throw Error(std::vector<std::string>{
            fmt::format("invalid {} DNS request from {} size={}", transport_ == QueryTransport::Udp ? "UDP" : "TCP",
                        client_.to_string(), request.size()),
            failure.to_string()});
    }
    query_log_ = dns_query_log(*request_);
    TW_BATCH_INFO(records, kTarget, "dns query proto={} client={} name={} type={}", transport_text(transport_),
                  client_.to_string(), query_log_.name, query_log_.record_type);

    // Dashboard answers skip the cache and the routing update and are answered at once.
    if (auto dashboard = service.dashboard_response(*request_)) {
        answer_ = std::move(dashboard->bytes);
        response_log_ = std::move(dashboard->log);
        dashboard_ = true;
        respond(records);
        return true;
    }

    key_ = dns_cache_key(*request_);
    // With no question there is no key, so the query is forwarded without any cache lookup.
    if (!key_) {
        stage_ = Stage::Forward;
    } else {
        std::optional<CacheHit> cached;
        bool failed = false;
        try {
            cached = service.cache.get_hit_from_memory(*key_, request_->header().id);
        } catch (...) {
            failed = true;
            lookup_failed(records);
        }
        if (cached) {
            take_cached(service, std::move(*cached), records);
        } else if (!failed && service.cache.enabled() && service.cache.redis_addr()) {
            stage_ = Stage::Lookup;
        } else {
            miss(failed, records);
        }
        // A cached answer can still leave the road in Routing; that path falls through to keep its
        // own copy of the request.
        if (stage_ == Stage::Done) {
            return true;
        }
    }
    // The parsed request points into the bytes it was read from, which the reader reuses for the
    // next datagram: a road that waits, on every path, keeps its own copy and parses that.
    request_bytes_.assign(request.begin(), request.end());
    // The same bytes parsed above, so this parse is not checked again.
    request_ = Message::try_parse(request_bytes_);
    return false;
}

Task<void> QueryRoad::finish(const DnsService& service, log::Batch& records) {
    if (stage_ == Stage::Lookup) {
        std::optional<CacheHit> cached;
        bool failed = false;
        try {
            cached = co_await service.cache.get_hit(*key_, request_->header().id);
        } catch (...) {
            // Cancellation is rethrown so that it is not logged as a cache failure and does not
            // lead to forwarding.
            if (is_cancellation(std::current_exception())) {
                throw;
            }
            failed = true;
            lookup_failed(records);
        }
        if (cached) {
            take_cached(service, std::move(*cached), records);
        } else {
            miss(failed, records);
        }
    }
    if (stage_ == Stage::Forward) {
        // Not one conditional expression: g++ 12 runs both of its co_awaits.
        if (transport_ == QueryTransport::Udp) {
            answer_ = co_await service.resolve_udp_without_cache(*request_, request_bytes_);
        } else {
            answer_ = co_await service.resolve_tcp_without_cache(*request_, request_bytes_);
        }
        // store_ is set only by a miss with no failed lookup, so answers forwarded after a cache
        // error are never written back.
        if (store_ && response_is_cacheable(*request_, answer_)) {
            co_await service.cache.set(*key_, answer_);
        }
        // cache_hit is false here; take_cached passes true for stored answers.
        inspect(service, dns::inspect_response(*request_, answer_, false), records);
    }
    if (stage_ == Stage::Routing) {
        auto outcome = co_await RoutingUpdates::finish(std::move(*routing_wait_), service.timeout);
        // The wait has been moved out and consumed; emptying the optional keeps it from being
        // finished twice.
        routing_wait_.reset();
        report_routing_outcome(records, *resolution_, outcome, response_log_);
        respond(records);
    }
}

void QueryRoad::lookup_failed(log::Batch& records) const {
    TW_BATCH_WARN(records, kTarget, "dns cache get failed proto={} key={}: {}", transport_text(transport_), *key_,
                  to_error(std::current_exception()).inline_text());
}

void QueryRoad::take_cached(const DnsService& service, CacheHit cached, log::Batch& records) {
    TW_BATCH_DEBUG(records, kTarget, "dns cache hit proto={} key={}", transport_text(transport_), *key_);
    answer_ = std::move(cached.answer);
    inspect(service, dns::inspect_response(*request_, cached.facts(), true), records);
}

void QueryRoad::miss(bool lookup_failed, log::Batch& records) {
    // After a failed lookup the answer is forwarded but not stored.
    if (!lookup_failed) {
        TW_BATCH_DEBUG(records, kTarget, "dns cache miss proto={} key={}", transport_text(transport_), *key_);
    }
    store_ = !lookup_failed;
    stage_ = Stage::Forward;
}

void QueryRoad::inspect(const DnsService& service, ResponseInspection inspection, log::Batch& records) {
    response_log_ = std::move(inspection.log);
    // Cleared so that only report_routing_outcome sets it, after the routing outcome is known.
    response_log_.route_update_scheduled = false;
    resolution_ = std::move(inspection.resolution);
    if (resolution_) {
        // begin returns either a Wait to await in finish or an outcome that is already final and
        // reported at once.
        auto begun = service.routing->begin(*resolution_, service.nft, service.timeout);
        if (auto* wait = std::get_if<RoutingUpdates::Wait>(&begun)) {
            routing_wait_.emplace(std::move(*wait));
            stage_ = Stage::Routing;
            return;
        }
        report_routing_outcome(records, *resolution_, std::get<RoutingUpdateOutcome>(begun), response_log_);
    }
    respond(records);
}

// Every path ends here, so Done is always set together with the single response line.
void QueryRoad::respond(log::Batch& records) {
    stage_ = Stage::Done;
    log_dns_response(records, transport_text(transport_), client_, query_log_, response_log_);
}

}  // namespace tarnwick::dns
