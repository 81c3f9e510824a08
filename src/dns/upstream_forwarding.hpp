#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "async/task_types.hpp"
#include "common/socket_address.hpp"
#include "dns/message.hpp"

// Forwarding of one query (`request`, parsed from `request_bytes`) to the upstream resolvers, tried
// in order until one gives a usable answer. Every wait gets the whole `timeout` afresh. The request goes out byte for
// byte as the client sent it and the answer comes back byte for byte as the upstream sent it. Records have the target
// tarnwick_core::dns. Arguments must outlive the co_await.
namespace tarnwick::dns {

// Over UDP, one outbound socket per query in the family of the upstream it asks. A silent or
// failing upstream, a cut datagram or a negative answer moves on; a failed connect or send ends the
// forwarding. Datagrams that cannot be the answer are skipped within the same limit. Throws
// "all DNS upstreams timed out" when no upstream gave any answer.
Task<std::vector<std::uint8_t>> forward_udp_to_upstreams(std::span<const SocketAddress> upstreams,
                                                         std::chrono::steady_clock::duration timeout,
                                                         const Message& request,
                                                         std::span<const std::uint8_t> request_bytes);

// Over TCP, one connection per upstream tried. Any failed or timed-out step, and an answer that
// does not belong to the request, moves on; an answer announcing more than 4096 bytes ends the
// forwarding. Throws "all TCP DNS upstreams failed" when no upstream gave any answer.
Task<std::vector<std::uint8_t>> forward_tcp_to_upstreams(std::span<const SocketAddress> upstreams,
                                                         std::chrono::steady_clock::duration timeout,
                                                         const Message& request,
                                                         std::span<const std::uint8_t> request_bytes);

// The forwarding's answer, or after its failure the warn line and the local SERVFAIL for `request`
// (the parsed `request_bytes`). Throws only when that SERVFAIL cannot be encoded.
Task<std::vector<std::uint8_t>> resolve_udp_via_upstreams(std::span<const SocketAddress> upstreams,
                                                          std::chrono::steady_clock::duration timeout,
                                                          const Message& request,
                                                          std::span<const std::uint8_t> request_bytes);
Task<std::vector<std::uint8_t>> resolve_tcp_via_upstreams(std::span<const SocketAddress> upstreams,
                                                          std::chrono::steady_clock::duration timeout,
                                                          const Message& request,
                                                          std::span<const std::uint8_t> request_bytes);

}  // namespace tarnwick::dns
