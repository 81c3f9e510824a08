/*
 * Forwards one query over UDP through the shared fail-over walk, reusing one outbound socket and
 * one 4096-byte answer buffer for all upstreams of the walk. For each upstream the socket is
 * connected to it, the request is sent, and datagrams are received until one matches the request,
 * the time limit passes or a receive fails. A failed connect or send throws and ends the walk; a
 * timeout, a failed receive or a cut answer moves on.
 */
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <optional>
#include <sys/socket.h>

#include "async/async_error.hpp"
#include "async/time_limit.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/asio_endpoint.hpp"
#include "dns/message_rules.hpp"
#include "dns/upstream_answer_check.hpp"
#include "dns/upstream_forwarding.hpp"
#include "dns/upstream_walk.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
using boost::asio::ip::udp;

udp::socket open_outbound_socket(const Executor& executor, const SocketAddress& upstream) {
    // The socket's family follows the upstream's address, so an IPv4 upstream is always asked over
    // an IPv4 socket.
    const udp protocol = upstream.ip.is_v4() ? udp::v4() : udp::v6();
    udp::socket socket(executor);
    boost::system::error_code code;
    socket.open(protocol, code);
    if (!code && protocol == udp::v6()) {
        // An IPv6 socket of its own, not a dual-stack one.
        socket.set_option(boost::asio::ip::v6_only(true), code);
    }
    if (!code) {
        // Port 0 lets the kernel pick the local port. Each step runs only if the ones before it
        // succeeded, so the error reported is the first one.
        socket.bind(udp::endpoint(protocol, 0), code);
    }
    if (code) {
        throw error_from_code(code).context("cannot bind DNS outbound socket");
    }
    return socket;
}

// The size of the upstream's answer in `buffer`, or nothing when the receive failed or the answer
// did not fit. MSG_TRUNC makes the kernel report a datagram's whole length.
Task<std::optional<std::size_t>> receive_answer(udp::socket& socket, std::span<std::uint8_t> buffer,
                                                const Message& request, const SocketAddress& upstream) {
    for (;;) {
        const auto [code, size] =
            co_await socket.async_receive(boost::asio::buffer(buffer.data(), buffer.size()), MSG_TRUNC,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
        if (is_cancellation(code)) {
            throw_error_code(code);  // the walk ends; no next upstream is asked
        }
        if (code) {
            co_return std::nullopt;
        }
        // The match is checked on the bytes that arrived, even when the datagram was cut, so a cut
        // answer to another query is skipped while a cut answer to this one ends the receive.
        if (!answers_request(buffer.first(std::min(size, buffer.size())), request)) {
            TW_DEBUG(kTarget, "udp dns upstream sent a mismatched answer: {}", upstream.to_string());
            continue;
        }
        // With MSG_TRUNC the size can exceed the buffer: a matching answer above 4096 bytes gives
        // nothing, and the walk moves on to the next upstream.
        if (size > buffer.size()) {
            co_return std::nullopt;
        }
        co_return size;
    }
}

}  // namespace

Task<std::vector<std::uint8_t>> forward_udp_to_upstreams(std::span<const SocketAddress> upstreams,
                                                         std::chrono::steady_clock::duration timeout,
                                                         const Message& request,
                                                         std::span<const std::uint8_t> request_bytes) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // One socket for the walk, opened again only when an upstream of the other family comes.
    std::optional<udp::socket> socket;
    IpAddress::Family socket_family = IpAddress::Family::V4;
    // The buffer lives in this frame for the whole walk; each answer is copied out before the next
    // upstream reuses it.
    std::array<std::uint8_t, kUpstreamAnswerLimit> buffer;

    const auto ask = [&](const SocketAddress& upstream) -> Task<std::optional<std::vector<std::uint8_t>>> {
        if (!socket || upstream.ip.family() != socket_family) {
            // Replacing the socket closes the old one, together with anything still queued on it.
            socket.emplace(open_outbound_socket(executor, upstream));
            socket_family = upstream.ip.family();
        }
        boost::system::error_code code;
        // Connecting again to each upstream makes the kernel deliver to this socket only datagrams
        // from that upstream's address.
        socket->connect(to_endpoint<udp>(upstream), code);
        if (code) {
            throw error_from_code(code).context(
                fmt::format("cannot connect DNS socket to upstream {}", upstream.to_string()));
        }
        const auto [send_code, sent] =
            co_await socket->async_send(boost::asio::buffer(request_bytes.data(), request_bytes.size()),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        if (send_code) {
            throw error_from_code(send_code).context(
                fmt::format("cannot send DNS query to upstream {}", upstream.to_string()));
        }
        const auto received = co_await within(timeout, receive_answer(*socket, buffer, request, upstream));
        // The outer empty value means the time limit passed; the inner one means a failed receive
        // or a cut answer.
        if (!received || !*received) {
            TW_DEBUG(kTarget, "udp dns upstream timed out or failed: {}", upstream.to_string());
            co_return std::nullopt;
        }
        TW_TRACE(kTarget, "received udp dns response from upstream={} size={}", upstream.to_string(), **received);
        co_return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**received));
    };
    co_return co_await walk_upstreams(upstreams, request, "udp", "all DNS upstreams timed out", ask);
}

}  // namespace tarnwick::dns
