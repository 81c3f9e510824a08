#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "api/http_connection.hpp"
#include "async/async_error.hpp"
#include "async/time_limit.hpp"

namespace tarnwick::api::detail {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

namespace {

using Clock = std::chrono::steady_clock;

Task<boost::system::error_code> continue_write(Connection& connection) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto [code, written] =
        co_await boost::asio::async_write(connection.socket, boost::asio::buffer(kContinue), as_tuple(use_awaitable));
    co_return code;
}

Task<void> send_continue(Connection& connection, Clock::duration limit) {
    const auto code = co_await within(limit, continue_write(connection));
    if (!code) {
        throw Error("cannot send 100 Continue: timed out");
    }
    if (*code) {
        throw error_from_code(*code);
    }
}

// Each piece has its own limit; once the server drains, the whole rest of the body has one.
Clock::duration piece_limit(const Connection& connection, const ServerTimeouts& timeouts) {
    const auto deadline = connection.registry->body_deadline();
    if (!deadline) {
        return timeouts.body_piece;
    }
    return std::min(timeouts.body_piece, *deadline - Clock::now());
}

}  // namespace

bool ConnectionBody::consumed() const { return parser_.is_done(); }

Task<std::string> ConnectionBody::read_all(std::size_t limit) {
    if (started_) {
        throw Error("the request body was read already");
    }
    started_ = true;
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kRequestBodyLimit));
    std::string out;
    if (parser_.is_done()) {
        co_return out;
    }
    if (const auto declared = parser_.content_length(); declared && *declared > limit) {
        throw Error(std::string(kLengthLimitExceeded));
    }
    if (expects_continue_) {
        co_await send_continue(connection_, timeouts_.write);
    }
    while (!parser_.is_done()) {
        // One byte more than the limit allows, so a longer body is found without reading on.
        const std::size_t want = std::min(piece_.size(), limit - out.size() + 1);
        auto& body = parser_.get().body();
        body.data = piece_.data();
        body.size = want;
        std::optional<boost::system::error_code> read;
        if (const auto wait = piece_limit(connection_, timeouts_); wait > Clock::duration::zero()) {
            read = co_await within(wait, read_some(connection_.socket, buffer_, parser_));
        }
        if (!read) {
            body.data = nullptr;
            throw Error(std::string(kBodyReadTimedOut));
        }
        auto code = *read;
        if (code == http::error::need_buffer) {
            code = {};
        }
        const std::size_t got = want - body.size;
        body.data = nullptr;
        if (out.size() + got > limit) {
            throw Error(std::string(kLengthLimitExceeded));
        }
        out.append(piece_.data(), got);
        if (code == http::error::header_limit) {
            throw Error(fmt::format("chunk header line or trailer longer than {} bytes", kHeadLimit));
        }
        if (code) {
            throw error_from_code(code);
        }
    }
    co_return out;
}

}  // namespace tarnwick::api::detail
