/*
 * Runs one accepted API connection from registration to close: run_session adds it to the
 * registry, then repeats serve_one, which reads a request head under time limits, passes the
 * request and a body reader to the router, writes the answer and decides whether the connection
 * stays open. The Connection's atomics (silent_since, body_since, body_received, leaving) are read
 * by the registry under its mutex, from outside the connection's strand. make_room picks one
 * connection to close and posts close_for_room to that connection's strand. drain posts
 * stop_reading to the idle ones. stop_reading makes the pending read or wait fail, which ends the
 * session loop.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/http_connection.hpp"
#include "async/async_error.hpp"
#include "async/time_limit.hpp"
#include "common/log.hpp"

namespace tarnwick::api::detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

namespace {

// Only Malformed and TooLarge get a refusal written. Closed ends the connection without an answer,
// and Read goes on to the router.
enum class HeadOutcome { Read, Closed, Malformed, TooLarge };

using Clock = std::chrono::steady_clock;

// The peer's first byte, or its close: what ends an idle wait.
Task<boost::system::error_code> readable(tcp::socket& socket) {
    // Waiting for readability takes no bytes, so the buffer stays empty and the whole head still
    // goes through the parser afterwards.
    const auto [code] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    co_return code;
}

// One read_some can parse without finishing the head, so it is repeated until the head is done or
// an error comes back.
Task<boost::system::error_code> header_read(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser) {
    while (true) {
        const auto code = co_await read_some(connection.socket, buffer, parser);
        if (code || parser.is_header_done()) {
            co_return code;
        }
    }
}

// Two phases share one budget. If no pipelined bytes are buffered, it first waits up to head_start
// for a first byte. The head must then arrive within what is left of head_read: with head_read 10s
// and a 3s wait, 7s remain. An empty result from within is treated as the limit passing.
Task<HeadOutcome> read_head(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser,
                            const ServerTimeouts& timeouts) {
    const auto start = Clock::now();
    if (buffer.size() == 0) {
        if (!connection.has_spoken) {
            // Only a connection that has not yet spoken is marked silent, in steady-clock ticks.
            // The value 0 means not silent, which is how time_of reads it.
            connection.silent_since.store(start.time_since_epoch().count(), std::memory_order_relaxed);
        }
        const auto ready = co_await within(timeouts.head_start, readable(connection.socket));
        // Cleared whatever the wait's outcome, so make_room stops treating this connection as
        // silent from here on.
        connection.has_spoken = true;
        connection.silent_since.store(0, std::memory_order_relaxed);
        if (!ready) {
            TW_DEBUG(log::target::api, "api connection closed: no request within the time limit");
            co_return HeadOutcome::Closed;
        }
        // A failed wait (closed, reset, or cancelled by stop_reading) ends the connection without
        // a refusal.
        if (*ready) {
            co_return HeadOutcome::Closed;
        }
    }
    // The time already spent waiting for the first byte is taken off the head_read limit.
    const auto outcome =
        co_await within(timeouts.head_read - (Clock::now() - start), header_read(connection, buffer, parser));
    if (!outcome) {
        TW_DEBUG(log::target::api, "api connection closed: no request head within the time limit");
        co_return HeadOutcome::Closed;
    }
    const auto code = *outcome;
    if (!code) {
        co_return HeadOutcome::Read;
    }
    if (code == http::error::header_limit) {
        co_return HeadOutcome::TooLarge;
    }
    // Ends of stream, cancellations and system-category errors (such as a reset) mean nobody is
    // left to answer. Only the remaining parser errors count as malformed and get a 400.
    if (code == http::error::end_of_stream || code == boost::asio::error::eof || is_cancellation(code) ||
        code.category() == boost::system::system_category()) {
        co_return HeadOutcome::Closed;
    }
    TW_DEBUG(log::target::api, "api connection closed: bad request head: {}", code.message());
    co_return HeadOutcome::Malformed;
}

// Fields are copied in arrival order, and repeated names stay as separate entries. content_length
// is set only when the parser has a declared length.
ApiRequest to_api_request(const RequestParser& parser, const std::optional<SocketAddress>& peer) {
    const auto& head = parser.get();
    ApiRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (const auto length = parser.content_length()) {
        request.content_length = *length;
    }
    request.peer = peer;
    return request;
}

// version() 11 stands for HTTP/1.1. Older requests never get the continue handling, and the Expect
// value is compared without regard to case.
bool expects_continue(const RequestParser& parser) {
    const auto& head = parser.get();
    const auto expect = head[http::field::expect];
    return head.version() >= 11 && beast::iequals(expect, "100-continue");
}

http::response<http::string_body> to_beast_response(ApiResponse response, unsigned version, bool keep_alive,
                                                    bool head_only) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(response.status);
    if (!response.content_type.empty()) {
        out.set(http::field::content_type, response.content_type);
    }
    for (auto& [name, value] : response.headers) {
        out.set(name, value);
    }
    out.body() = std::move(response.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    if (head_only) {
        out.body().clear();  // the length stays that of the answer a GET would get
    }
    return out;
}

// Always answered as HTTP/1.1 with the connection closing, whatever version the broken request
// claimed.
http::response<http::string_body> plain_refusal(http::status status, std::string_view text) {
    http::response<http::string_body> out{status, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.body() = std::string(text);
    out.keep_alive(false);
    out.prepare_payload();
    return out;
}

Task<boost::system::error_code> response_write(Connection& connection, http::response<http::string_body>& response) {
    const auto [code, written] = co_await http::async_write(connection.socket, response, as_tuple(use_awaitable));
    co_return code;
}

// True only when the write finished within the limit and without error.
Task<bool> write_response(Connection& connection, http::response<http::string_body>& response, Clock::duration limit) {
    const auto code = co_await within(limit, response_write(connection, response));
    if (!code) {
        TW_DEBUG(log::target::api, "api connection closed: answer not taken within the time limit");
        co_return false;
    }
    co_return !*code;
}

// Reads and drops what the peer still sends, up to a bound.
Task<void> drop_incoming(Connection& connection) {
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    while (total < 16 * kRequestBodyLimit) {
        const auto [code, n] =
            co_await connection.socket.async_read_some(boost::asio::buffer(scratch), as_tuple(use_awaitable));
        if (code) {
            co_return;
        }
        total += n;
    }
}

// Stops sending, then reads and drops what the peer still sends for a while, so that closing with
// unread data does not reset the connection before the peer has read the answer.
Task<void> linger(Connection& connection, Clock::duration limit) {
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await within(limit, drop_incoming(connection));
}

// A socket whose remote endpoint cannot be read gives no peer rather than failing the session.
std::optional<SocketAddress> peer_of(tcp::socket& socket) {
    boost::system::error_code code;
    const auto endpoint = socket.remote_endpoint(code);
    if (code) {
        return std::nullopt;
    }
    return SocketAddress::from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

// One request: head, answer, write. False when the connection is to close.
Task<bool> serve_one(Connection& connection, beast::flat_buffer& buffer, const Router& router,
                     const std::optional<SocketAddress>& peer, const ServerTimeouts& timeouts) {
    RequestParser parser;
    // The same limit read_some uses as its largest offer, so a head that fills a whole offer
    // without progress is the one too large.
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(boost::none);  // the body reader applies the limits
    // Idle first, then the look at the drain: a drain that comes between finds the connection
    // idle and stops its read.
    connection.idle = true;
    if (connection.registry->draining()) {
        co_return false;
    }
    const auto head = co_await read_head(connection, buffer, parser, timeouts);
    connection.idle = false;
    // Every outcome other than Read ends the connection, after a refusal is written when there is
    // one to give.
    if (head != HeadOutcome::Read) {
        if (head != HeadOutcome::Closed) {
            auto refusal = head == HeadOutcome::TooLarge
                               ? plain_refusal(http::status::request_header_fields_too_large, "request head too large")
                               : plain_refusal(http::status::bad_request, "bad request");
            co_await write_response(connection, refusal, timeouts.write);
        }
        co_return false;
    }

    ApiRequest request = to_api_request(parser, peer);
    ConnectionBody body(connection, buffer, parser, timeouts, expects_continue(parser));
    request.body = &body;
    ApiResponse answer = co_await router.serve(request);

    // A body left partly unread ends keep-alive: its remaining bytes would otherwise be parsed as
    // the next request's head.
    const bool consumed = body.consumed();
    const bool keep_alive = parser.get().keep_alive() && consumed && !connection.registry->draining();
    auto response = to_beast_response(std::move(answer), parser.get().version(), keep_alive,
                                      parser.get().method() == http::verb::head);
    const bool written = co_await write_response(connection, response, timeouts.write);
    // Lingering follows only a written answer with body bytes still unread, so the close does not
    // reset the connection before the answer is read.
    if (written && !consumed) {
        co_await linger(connection, timeouts.linger);
    }
    co_return written&& keep_alive;
}

// A tick count of 0 is the marker for no time, matching the zero stored into silent_since and
// body_since.
std::optional<Clock::time_point> time_of(Clock::rep ticks) {
    if (ticks == 0) {
        return std::nullopt;
    }
    return Clock::time_point(Clock::duration(ticks));
}

// On the connection's strand: the accept loop's look at it may be out of date by now.
void close_for_room(Connection& connection, const OpenConnection& seen) {
    if (seen.silent_since) {
        // It may have spoken meanwhile, or its first bytes may be here unread; then it keeps its
        // place.
        boost::system::error_code code;
        // All three must hold: still not spoken, no bytes waiting in the socket, and that check
        // itself succeeding.
        if (connection.silent_since.load(std::memory_order_relaxed) != 0 && connection.socket.available(code) == 0 &&
            !code) {
            TW_DEBUG(log::target::api, "api connection closed: silent since its accept, and its place is wanted");
            connection.stop_reading();
            return;
        }
    } else if (time_of(connection.body_since.load(std::memory_order_relaxed)) == seen.body_since) {
        // The same body read, still going: one that ended meanwhile is left alone.
        TW_DEBUG(log::target::api,
                 "api connection closed: its body falls behind the minimum rate, and its place is wanted");
        connection.body_evicted = true;
        connection.stop_reading();
        return;
    }
    // Reached only when neither closing case applies.
    connection.leaving.store(false, std::memory_order_relaxed);
}

}  // namespace

// Shutting down receive and cancelling together make any pending read or wait complete with an
// error. Failures of either are ignored, since the connection is ending anyway.
void Connection::stop_reading() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_receive, ignored);
    socket.cancel(ignored);
}

// The drain check and the insert share drain's mutex, so each connection is either in the list
// when drain walks it or refused here. Expired entries are pruned on each add, which keeps the
// list from growing with closed connections.
bool ConnectionRegistry::add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (draining()) {
        return false;
    }
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    connections_.push_back(connection);
    return true;
}

// idle is a plain bool owned by the connection's strand, so it is checked by a handler posted
// there, never from here. Paired with serve_one, which sets idle before looking at draining,
// either the session sees the drain or this handler sees idle.
void ConnectionRegistry::drain(Clock::time_point body_deadline) {
    std::lock_guard lock(mutex_);
    body_deadline_ = body_deadline;
    draining_.store(true, std::memory_order_release);
    for (const auto& weak : connections_) {
        if (auto connection = weak.lock()) {
            boost::asio::post(connection->strand, [connection] {
                if (connection->idle) {
                    connection->stop_reading();
                }
            });
        }
    }
}

// No deadline at all until a drain has begun.
std::optional<Clock::time_point> ConnectionRegistry::body_deadline() const noexcept {
    if (!draining()) {
        return std::nullopt;
    }
    return body_deadline_;
}

// Takes a snapshot under the lock and calls choose_to_close outside it. open and seen are filled
// together, so the chosen index picks from both. It returns true when a close is already under way
// or was just posted, and false when none can be chosen.
bool ConnectionRegistry::make_room(const BodySchedule& schedule) {
    std::vector<std::shared_ptr<Connection>> open;
    std::vector<OpenConnection> seen;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : connections_) {
            if (auto connection = weak.lock()) {
                // The place of one already on its way out is coming: closing another would be one
                // too many.
                if (connection->leaving.load(std::memory_order_relaxed)) {
                    return true;
                }
                seen.push_back(OpenConnection{
                    .silent_since = time_of(connection->silent_since.load(std::memory_order_relaxed)),
                    .body_since = time_of(connection->body_since.load(std::memory_order_relaxed)),
                    .body_received = connection->body_received.load(std::memory_order_relaxed),
                });
                open.push_back(std::move(connection));
            }
        }
    }
    const auto chosen = choose_to_close(seen, Clock::now(), schedule);
    if (!chosen) {
        return false;
    }
    auto connection = std::move(open[*chosen]);
    // Set before posting, so a make_room call in the meantime returns early instead of closing a
    // second connection.
    connection->leaving.store(true, std::memory_order_relaxed);
    // The snapshot travels with the post, so close_for_room compares against what the choice was
    // based on.
    boost::asio::post(connection->strand, [connection, look = seen[*chosen]] { close_for_room(*connection, look); });
    return true;
}

// The connection is shared so that handlers posted by the registry keep it alive. Its strand is
// this coroutine's own executor, which is why those handlers never run concurrently with the
// session.
Task<void> run_session(tcp::socket socket, std::shared_ptr<const Router> router,
                       std::shared_ptr<ConnectionRegistry> registry, ServerTimeouts timeouts) {
    const Executor strand = co_await boost::asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(std::move(socket), strand, registry);
    try {
        if (registry->add(connection)) {
            // The peer address is read once and reused for every request on the connection.
            const auto peer = peer_of(connection->socket);
            beast::flat_buffer buffer;
            while (co_await serve_one(*connection, buffer, *router, peer, timeouts)) {
            }
        }
    } catch (...) {
        // A cancelled request (its handler's wait, or the drain's end) just closes the connection.
        if (!is_cancellation(std::current_exception())) {
            TW_DEBUG(log::target::api, "api connection failed: {}", to_error(std::current_exception()).inline_text());
        }
    }
    // Reached on every path, including a refused add and a caught exception, so the socket is
    // always shut down and closed here.
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
}

}  // namespace tarnwick::api::detail
