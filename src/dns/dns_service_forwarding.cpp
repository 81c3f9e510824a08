/*
 * Resolves a request without the cache by handing its parsed form, its raw bytes, the service's
 * upstreams and timeout to the UDP or TCP forwarding helper and returning the bytes it yields.
 */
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

}  // namespace tarnwick::dns
