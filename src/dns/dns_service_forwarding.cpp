#include "dns/dns_service.hpp"
#include "dns/upstream_forwarding.hpp"

namespace tarnwick::dns {

Task<std::vector<std::uint8_t>> DnsService::resolve_udp_without_cache(const Message& request,
                                                                       std::span<const std::uint8_t> bytes) const {
    co_return co_await resolve_udp_via_upstreams(upstreams, timeout, request, bytes);
}

Task<std::vector<std::uint8_t>> DnsService::resolve_tcp_without_cache(const Message& request,
                                                                       std::span<const std::uint8_t> bytes) const {
    co_return co_await resolve_tcp_via_upstreams(upstreams, timeout, request, bytes);
}

// The request is parsed again from its bytes by the walk; the parsed one is not needed here.
Task<std::vector<std::uint8_t>> DnsService::forward_udp_to_upstream(const Message&,
                                                                     std::span<const std::uint8_t> bytes) const {
    co_return co_await forward_udp_to_upstreams(upstreams, timeout, bytes);
}

Task<std::vector<std::uint8_t>> DnsService::forward_tcp_to_upstream(const Message&,
                                                                     std::span<const std::uint8_t> bytes) const {
    co_return co_await forward_tcp_to_upstreams(upstreams, timeout, bytes);
}

}  // namespace tarnwick::dns
