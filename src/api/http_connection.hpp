#pragma once

// The server's inside: included only by the server's own sources, so the HTTP library stays out
// of every other header. Include it first.

// With the sanitizers, g++ 12 takes the boost::optional that Beast's parser returns for its
// Content-Length as possibly uninitialised; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/connection_eviction.hpp"
#include "api/router.hpp"
#include "api/server.hpp"

namespace tarnwick::api::detail {

using tcp = boost::asio::ip::tcp;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The longest request head, and the longest chunk header line or trailer of a body.
inline constexpr std::size_t kHeadLimit = 8192;

class ConnectionRegistry;

// One accepted connection. The socket, `idle` and `body_evicted` are touched only on the session's
// strand.
struct Connection {
    Connection(tcp::socket s, Executor session_strand, std::shared_ptr<const ConnectionRegistry> owner)
        : socket(std::move(s)), strand(std::move(session_strand)), registry(std::move(owner)) {}

    // Stops a wait for the peer's next bytes, and every later one: a shutdown of the receiving
    // side makes each read end at once, so a read that had not begun yet cannot miss it. On the
    // strand only.
    void stop_reading();

    tcp::socket socket;
    Executor strand;
    std::shared_ptr<const ConnectionRegistry> registry;
    // Between two requests: nothing of the next head has been taken in yet as a whole request.
    bool idle = true;
    // The peer has sent a byte since the accept.
    bool has_spoken = false;
    // Since when (steady clock ticks) a peer that has not spoken yet has been waited for; 0 once it
    // has spoken. Read by the accept loop to find the longest silent one.
    std::atomic<std::chrono::steady_clock::rep> silent_since{0};
    // Since when (steady clock ticks) its request body has been read, 0 while none is, and how many
    // bytes of it have come: read by the accept loop to find a body that falls behind its schedule.
    std::atomic<std::chrono::steady_clock::rep> body_since{0};
    std::atomic<std::uint64_t> body_received{0};
    // Chosen to give its place to the next peer; cleared again when it turns out to keep it.
    std::atomic<bool> leaving{false};
    // Its place went to the next peer while its body was behind: the body read fails.
    bool body_evicted = false;
};

// The open connections, for the shutdown and for making room at the connection limit.
class ConnectionRegistry {
public:
    // False once draining: the connection is to be closed at once.
    bool add(const std::shared_ptr<Connection>& connection);
    // From now on every connection closes once it is idle, and those idle now are closed at once;
    // bodies still being read must be complete by `body_deadline`.
    void drain(std::chrono::steady_clock::time_point body_deadline);
    bool draining() const noexcept { return draining_.load(std::memory_order_acquire); }
    // Set once drain() has begun.
    std::optional<std::chrono::steady_clock::time_point> body_deadline() const noexcept;
    // Closes the connection that choose_to_close picks: one silent since its accept, or one whose
    // body falls behind `schedule`. False when there is none: the others keep their places until
    // their own limits.
    bool make_room(const BodySchedule& schedule);

private:
    mutable std::mutex mutex_;
    std::atomic<bool> draining_{false};
    std::chrono::steady_clock::time_point body_deadline_{};  // written before draining_ is set
    std::vector<std::weak_ptr<Connection>> connections_;
};

// A request body read through the connection's parser, piece by piece, each wait limited.
class ConnectionBody : public RequestBody {
public:
    ConnectionBody(Connection& connection, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   const ServerTimeouts& timeouts, bool expects_continue)
        : connection_(connection),
          buffer_(buffer),
          parser_(parser),
          timeouts_(timeouts),
          expects_continue_(expects_continue) {}

    Task<std::string> read_all(std::size_t limit) override;

    // The whole body has been taken off the connection (or there was none).
    bool consumed() const;

private:
    Connection& connection_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    const ServerTimeouts& timeouts_;
    bool expects_continue_;
    bool started_ = false;
    std::array<char, 16 * 1024> piece_{};
};

// Reads into `buffer` until `parser` has taken one more piece of the message in (or an error
// ends the read): a piece longer than kHeadLimit that is not body data fails with Beast's
// header_limit code.
Task<boost::system::error_code> read_some(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                          RequestParser& parser);

// Reads requests off one connection and answers them through `router` until the peer closes, a
// limit runs out, an answer asks for the close, or the server drains. Never throws.
Task<void> run_session(tcp::socket socket, std::shared_ptr<const Router> router,
                       std::shared_ptr<ConnectionRegistry> registry, ServerTimeouts timeouts);

}  // namespace tarnwick::api::detail
