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

// Each piece has its own limit, within the whole body's deadline; once the server drains, the rest
// of the body must also be complete by the drain's.
Clock::duration piece_limit(const Connection& connection, const ServerTimeouts& timeouts, Clock::time_point deadline) {
    if (const auto drain = connection.registry->body_deadline()) {
        deadline = std::min(deadline, *drain);
    }
    return std::min(timeouts.body_piece, deadline - Clock::now());
}

// Shows the accept loop, for as long as the read lasts, that the connection reads a body and how
// far it has come.
class BodyReadShown {
public:
    BodyReadShown(Connection& connection, Clock::time_point start) : connection_(connection) {
        connection_.body_received.store(0, std::memory_order_relaxed);
        connection_.body_since.store(start.time_since_epoch().count(), std::memory_order_relaxed);
    }
    BodyReadShown(const BodyReadShown&) = delete;
    BodyReadShown& operator=(const BodyReadShown&) = delete;
    ~BodyReadShown() { connection_.body_since.store(0, std::memory_order_relaxed); }

    void received(std::size_t total) { connection_.body_received.store(total, std::memory_order_relaxed); }

private:
    Connection& connection_;
};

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
    // A chunked body is held to the pace of the longest one the reader takes.
    const auto start = Clock::now();
    const auto deadline = start + timeouts_.body_schedule.allowance(parser_.content_length().value_or(limit));
    if (expects_continue_) {
        co_await send_continue(connection_, timeouts_.write);
    }
    BodyReadShown shown(connection_, start);
    while (!parser_.is_done()) {
        // One byte more than the limit allows, so a longer body is found without reading on.
        const std::size_t want = std::min(piece_.size(), limit - out.size() + 1);
        auto& body = parser_.get().body();
        body.data = piece_.data();
        body.size = want;
        std::optional<boost::system::error_code> read;
        if (const auto wait = piece_limit(connection_, timeouts_, deadline); wait > Clock::duration::zero()) {
            read = co_await within(wait, read_some(connection_.socket, buffer_, parser_));
        }
        // A body that fell behind its pace and gave its place up fails as one that ran out of time.
        if (!read || connection_.body_evicted) {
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
        shown.received(out.size());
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
