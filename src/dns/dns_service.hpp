#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <vector>

#include "async/shutdown_channel.hpp"
#include "async/task_types.hpp"
#include "common/ip_address.hpp"
#include "common/socket_address.hpp"
#include "config/config.hpp"
#include "dns/dns_cache.hpp"
#include "dns/message.hpp"
#include "dns/message_rules.hpp"
#include "netfilter/nft_manager.hpp"

namespace tarnwick::dns {

class RoutingUpdates;
class QueryRoad;
class QueryBudget;
class QueryPlace;
// The server's UDP socket, shared by the server loop and every UDP query task, and one accepted
// TCP connection; defined in dns/dns_server_socket.hpp so this header stays free of socket headers.
struct UdpServerSocket;
struct TcpClientConnection;

// The one name the forwarder answers itself.
struct DashboardAlias {
    std::string domain;  // normalised, never empty
    std::uint32_t ttl_secs = 60;
    IpAddress addr;

    friend bool operator==(const DashboardAlias&, const DashboardAlias&) = default;
};

// A dashboard answer and its response log fields.
struct DashboardAnswer {
    std::vector<std::uint8_t> bytes;
    DnsResponseLog log;
};

// The number of route sets a reload wrote.
struct NftReloadResult {
    std::size_t route_sets = 0;

    friend bool operator==(const NftReloadResult&, const NftReloadResult&) = default;
};

// {"route_sets":N}
void to_json(nlohmann::ordered_json& json, const NftReloadResult& result);

// The handle of the DNS side. Settings are plain values fixed at creation; two parts are shared by
// every copy: the routing state with the writes of the mark table (dns/routing_updates.hpp, which
// holds their locks) and the cache's memory map. A copy is cheap; each task that needs the DNS side
// keeps its own. Arguments of the awaited operations must outlive their co_await.
class DnsService {
public:
    std::vector<SocketAddress> upstreams;  // in order of trial, at least one
    netfilter::NftManager nft;
    config::GatewayConfig gateway;
    std::optional<DashboardAlias> dashboard;
    std::chrono::milliseconds timeout{3000};  // every DNS-side time limit, each step afresh
    DnsCache cache;
    SocketAddress bind;
    std::shared_ptr<RoutingUpdates> routing;
    // The places that queries waiting for something (UDP tasks, TCP connections) hold at once.
    std::shared_ptr<QueryBudget> query_budget;

    // Builds the handle from the configuration: the started apps with their rule lists filled, and
    // the whitelist, give the routing state; the locks live on `executor`, and the writes of learned
    // addresses block a thread of `blocking_pool`. Throws the first invalid bind, upstream or Redis
    // address; a failed host address detection only leaves the dashboard off.
    static DnsService create(const Executor& executor, const Executor& blocking_pool, const config::DnsConfig& dns,
                             const config::GatewayConfig& gateway, const config::RuleListConfig& whitelist,
                             std::span<const config::NamespaceConfig> apps, netfilter::NftManager nft);

    // --- answers built here (dashboard) and judged here ---

    // The local answer for the dashboard name; nothing when the alias is off or the first question
    // asks another name. Throws "cannot encode dashboard DNS response" over the encoder's error.
    std::optional<DashboardAnswer> dashboard_response(const Message& request) const;

    // The response log fields and, when the answer carries addresses for a named question, the
    // resolution for the routing state. Reads nothing of the handle.
    static ResponseInspection inspect_response(const Message& request, std::span<const std::uint8_t> answer,
                                               bool cache_hit);

    // --- cache ---

    // Empties the memory map and the Redis keys; throws a Redis failure (memory is emptied first).
    Task<DnsCacheClearResult> clear_cache() const;

    // --- server and query tasks ---

    // Serves UDP and TCP on `bind` until a message (or the close) on `shutdown`. Throws when a
    // socket cannot be bound. Query tasks still running finish on their own.
    static Task<void> run(DnsService service, ShutdownReceiver shutdown);
    // The rest of one datagram's road after the server loop found that it must wait (Redis, the
    // upstreams, the routing update), then its answer. Holds `place` until done. Logs its own
    // failure and never throws.
    static Task<void> handle_udp_query(std::shared_ptr<const DnsService> service,
                                       std::shared_ptr<UdpServerSocket> socket, QueryRoad road, QueryPlace place);
    // One length-prefixed query on an accepted connection, then the connection is closed. Holds
    // `place` until done. Logs its own failure and never throws.
    static Task<void> handle_tcp_query(std::shared_ptr<const DnsService> service,
                                       std::unique_ptr<TcpClientConnection> connection, SocketAddress client,
                                       QueryPlace place);

    // --- forwarding to the upstreams ---

    // The upstreams' answer, the last negative one, or the local SERVFAIL. Throws only when that
    // SERVFAIL cannot be encoded.
    Task<std::vector<std::uint8_t>> resolve_udp_without_cache(const Message& request,
                                                              std::span<const std::uint8_t> bytes) const;
    Task<std::vector<std::uint8_t>> resolve_tcp_without_cache(const Message& request,
                                                              std::span<const std::uint8_t> bytes) const;

    // --- routing updates to nftables ---

    // Records the answer's addresses and waits, at most `timeout`, until the sets hold them before
    // the answer is sent; sets `log.route_update_scheduled` to whether the answer's own new
    // addresses were written (or found in their sets already). Never throws.
    Task<void> apply_dns_resolution_before_response(std::optional<DnsResolution> resolution, DnsResponseLog& log) const;
    // Writes the whole mark table from the routing state; throws the sync's error unchanged.
    Task<void> sync_initial_routes() const;
    // Replaces the routing state (learned addresses are forgotten) and rewrites the mark table.
    // Throws "cannot reload nft routing rules" over the sync's error.
    Task<NftReloadResult> reload_routes_from_config(std::span<const config::NamespaceConfig> apps,
                                                    const config::RuleListConfig& whitelist) const;
};

// The DNS server task: DnsService::run, with its failure logged at error under the target
// tarnwick_core as "dns service failed: <chain>"; nothing restarts the server.
Task<void> dns_server_task(DnsService service, ShutdownReceiver shutdown);

}  // namespace tarnwick::dns
