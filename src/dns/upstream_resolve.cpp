/*
 * Wraps both forwardings so that a failure becomes a locally built SERVFAIL for the request
 * instead of an exception. The forwarding's answer is passed through unchanged, any other
 * std::exception is logged as a warning and replaced, and only a cancellation leaves as an
 * exception.
 */
#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/local_answer.hpp"
#include "dns/upstream_forwarding.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;

}  // namespace

Task<std::vector<std::uint8_t>> resolve_udp_via_upstreams(std::span<const SocketAddress> upstreams,
                                                          std::chrono::steady_clock::duration timeout,
                                                          const Message& request,
                                                          std::span<const std::uint8_t> request_bytes) {
    try {
        co_return co_await forward_udp_to_upstreams(upstreams, timeout, request, request_bytes);
    } catch (const std::exception&) {
        // A cancellation is passed on as it came, so the task that cancelled this one sees it end
        // instead of getting a SERVFAIL to send.
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_WARN(kTarget, "dns forward failed: {}", to_error(std::current_exception()).inline_text());
    }
    // Reached only by leaving the catch block, that is after a logged failure.
    co_return build_servfail_response(request);
}

Task<std::vector<std::uint8_t>> resolve_tcp_via_upstreams(std::span<const SocketAddress> upstreams,
                                                          std::chrono::steady_clock::duration timeout,
                                                          const Message& request,
                                                          std::span<const std::uint8_t> request_bytes) {
    try {
        co_return co_await forward_tcp_to_upstreams(upstreams, timeout, request, request_bytes);
    } catch (const std::exception&) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_WARN(kTarget, "tcp dns forward failed: {}", to_error(std::current_exception()).inline_text());
    }
    co_return build_servfail_response(request);
}

}  // namespace tarnwick::dns
