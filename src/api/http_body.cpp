#include "api/http_connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "async/async_error.hpp"

namespace tarnwick::api::detail {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

Task<void> send_continue(Connection& connection, std::chrono::steady_clock::duration limit) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::asio::steady_timer timer(connection.strand, limit);
    const auto outcome = co_await (
        boost::asio::async_write(connection.socket, boost::asio::buffer(kContinue), as_tuple(use_awaitable)) ||
        timer.async_wait(as_tuple(use_awaitable)));
    if (outcome.index() == 1) {
        throw Error("cannot send 100 Continue: timed out");
    }
    if (const auto [code, written] = std::get<0>(outcome); code) {
        throw error_from_code(code);
    }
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
        boost::asio::steady_timer timer(connection_.strand, timeouts_.body_piece);
        const auto outcome = co_await (
            http::async_read_some(connection_.socket, buffer_, parser_, as_tuple(use_awaitable)) ||
            timer.async_wait(as_tuple(use_awaitable)));
        if (outcome.index() == 1) {
            throw Error(std::string(kBodyReadTimedOut));
        }
        auto [code, ignored] = std::get<0>(outcome);
        if (code == http::error::need_buffer) {
            code = {};
        }
        const std::size_t got = want - body.size;
        body.data = nullptr;
        if (out.size() + got > limit) {
            throw Error(std::string(kLengthLimitExceeded));
        }
        out.append(piece_.data(), got);
        if (code) {
            throw error_from_code(code);
        }
    }
    co_return out;
}

}  // namespace tarnwick::api::detail
