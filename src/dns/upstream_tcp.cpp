/*
 * Forwards one query over TCP, with one fresh connection per upstream and the shared fail-over
 * walk choosing the next upstream to ask. Each exchange runs connect, length write, request write,
 * length read and answer read as separate steps, each with the whole time limit of its own. A step
 * that fails or runs out of time gives nothing, and the walk moves on. A cancellation, an
 * oversized request or an answer announced as larger than the upstream limit is thrown instead,
 * which ends the walk.
 */
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <optional>

#include "async/async_error.hpp"
#include "async/time_limit.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/asio_endpoint.hpp"
#include "dns/message_rules.hpp"
#include "dns/tcp_framing.hpp"
#include "dns/upstream_answer_check.hpp"
#include "dns/upstream_forwarding.hpp"
#include "dns/upstream_walk.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
using boost::asio::ip::tcp;

// Makes an awaited operation complete with its error code in a tuple instead of throwing, so each
// step can tell a failure from a cancellation.
constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Each step succeeds or not; why it failed (an error or the time limit) is not reported. A
// cancellation is no failure of the upstream: it ends the whole walk.
bool step_succeeded(const boost::system::error_code& code) {
    // Rethrown so the walk stops; any other error code only makes the step return false.
    if (is_cancellation(code)) {
        throw_error_code(code);
    }
    return !code;
}

Task<bool> connect_step(tcp::socket& socket, const tcp::endpoint& endpoint) {
    const auto [code] = co_await socket.async_connect(endpoint, kAsTuple);
    co_return step_succeeded(code);
}

Task<bool> write_step(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    const auto [code, size] =
        co_await boost::asio::async_write(socket, boost::asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    co_return step_succeeded(code);
}

Task<bool> read_step(tcp::socket& socket, std::span<std::uint8_t> bytes) {
    const auto [code, size] =
        co_await boost::asio::async_read(socket, boost::asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    co_return step_succeeded(code);
}

Task<bool> step_within(std::chrono::steady_clock::duration timeout, Task<bool> step) {
    const auto done = co_await within(timeout, std::move(step));
    // No value means the time limit passed first, which counts as a failed step.
    co_return done.value_or(false);
}

// One exchange with one upstream: its answer, or nothing after a failure that moves on. Throws when
// the whole forwarding ends.
Task<std::optional<std::vector<std::uint8_t>>> exchange_with(const SocketAddress& upstream,
                                                             std::chrono::steady_clock::duration timeout,
                                                             const Message& request,
                                                             std::span<const std::uint8_t> request_bytes) {
    const auto name = upstream.to_string();
    // The socket lives in this frame, so each upstream gets its own connection, closed when the
    // exchange returns.
    tcp::socket socket(co_await boost::asio::this_coro::executor);
    const auto endpoint = to_endpoint<tcp>(upstream);
    if (!co_await step_within(timeout, connect_step(socket, endpoint))) {
        TW_DEBUG(kTarget, "tcp dns upstream connect failed or timed out: {}", name);
        co_return std::nullopt;
    }
    // Checked after the connect, so a request too large for the two-byte prefix ends the whole
    // walk at the first upstream whose connect succeeds, rather than moving on.
    if (request_bytes.size() > kLargestFramed) {
        throw Error("tcp dns request does not fit u16 length prefix");
    }
    // The two-byte length goes out as its own write, before the request bytes.
    const auto request_length = length_prefix(request_bytes.size());
    if (!co_await step_within(timeout, write_step(socket, request_length))) {
        TW_DEBUG(kTarget, "tcp dns upstream request length write failed: {}", name);
        co_return std::nullopt;
    }
    if (!co_await step_within(timeout, write_step(socket, request_bytes))) {
        TW_DEBUG(kTarget, "tcp dns upstream request write failed: {}", name);
        co_return std::nullopt;
    }
    std::array<std::uint8_t, 2> answer_length{};
    if (!co_await step_within(timeout, read_step(socket, answer_length))) {
        TW_DEBUG(kTarget, "tcp dns upstream response length read failed: {}", name);
        co_return std::nullopt;
    }
    const std::size_t length = prefixed_length(answer_length);
    // A length above the limit ends the whole forwarding rather than moving on: a prefix
    // announcing 5000 bytes throws here, while one announcing 4096 is read.
    if (length > kUpstreamAnswerLimit) {
        throw Error(fmt::format("tcp dns response from {} is too large: {} bytes", name, length));
    }
    std::vector<std::uint8_t> answer(length);
    if (!co_await step_within(timeout, read_step(socket, answer))) {
        TW_DEBUG(kTarget, "tcp dns upstream response read failed: {}", name);
        co_return std::nullopt;
    }
    TW_TRACE(kTarget, "received tcp dns response from upstream={} size={}", name, length);
    // Even a complete answer that fails the id, response-bit or question check only moves on to
    // the next upstream.
    if (!answers_request(answer, request)) {
        TW_DEBUG(kTarget, "tcp dns upstream sent a mismatched answer: {}", name);
        co_return std::nullopt;
    }
    co_return answer;
}

}  // namespace

Task<std::vector<std::uint8_t>> forward_tcp_to_upstreams(std::span<const SocketAddress> upstreams,
                                                         std::chrono::steady_clock::duration timeout,
                                                         const Message& request,
                                                         std::span<const std::uint8_t> request_bytes) {
    const auto ask = [&](const SocketAddress& upstream) {
        return exchange_with(upstream, timeout, request, request_bytes);
    };
    co_return co_await walk_upstreams(upstreams, request, "tcp", "all TCP DNS upstreams failed", ask);
}

}  // namespace tarnwick::dns
