#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "api/body_schedule.hpp"
#include "api/router.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task_types.hpp"

namespace tarnwick::api {

// Time limits of one connection. Every wait is limited, so no peer can hold a connection, and with
// it the graceful drain, for ever.
struct ServerTimeouts {
    // From accepting the connection (or the end of the previous answer) to the first byte of a
    // head: idle peers give their descriptor back.
    std::chrono::steady_clock::duration head_start = std::chrono::seconds(10);
    // From the start of a request head (or the end of the previous answer) to the head's end.
    std::chrono::steady_clock::duration head_read = std::chrono::seconds(30);
    // Each wait for the next piece of a body.
    std::chrono::steady_clock::duration body_piece = std::chrono::seconds(5);
    // The whole body: it must keep this pace, and be complete when the pace asks for all of it.
    BodySchedule body_schedule{};
    // Each answer's whole write.
    std::chrono::steady_clock::duration write = std::chrono::seconds(30);
    // After an answer that leaves a body unread: how long the rest is read and dropped, so the
    // close does not reset the answer away.
    std::chrono::steady_clock::duration linger = std::chrono::seconds(2);
    // Once the stop has begun: a body still being read must be complete by `drain_body`, which
    // leaves time to answer its refusal; the whole drain ends by `drain`, the connections still
    // open being closed.
    std::chrono::steady_clock::duration drain_body = std::chrono::seconds(4);
    std::chrono::steady_clock::duration drain = std::chrono::seconds(5);
    // After `drain`, once the blocking calls have been told to end: the time their requests get to
    // answer with the failure.
    std::chrono::steady_clock::duration drain_answer = std::chrono::seconds(1);
};

// Tells the blocking calls that requests wait for to end soon; called at the drain's limit.
using StopBlockingCalls = std::function<void()>;

// Open connections at most, unless the caller gives its share of the descriptor budget.
inline constexpr std::size_t kDefaultMaxConnections = 256;

// A bound, listening TCP socket.
class ApiListener {
public:
    ApiListener();
    ApiListener(ApiListener&&) noexcept;
    ApiListener& operator=(ApiListener&&) noexcept;
    ~ApiListener();

    // Binds the socket address literal `bind`. Throws the system's error, or "could not resolve to
    // any address" when the text is no address.
    static ApiListener bind(const Executor& executor, std::string_view bind);

    std::uint16_t local_port() const;

private:
    friend Task<void> serve_api(Executor executor, ApiListener listener, std::shared_ptr<const Router> router,
                                ShutdownReceiver shutdown, ServerTimeouts timeouts, std::size_t max_connections,
                                StopBlockingCalls stop_blocking_calls);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Completes on any outcome of one receive, logs "api server shutdown requested" and drops the
// receiver.
Task<void> wait_for_shutdown(ShutdownReceiver receiver);

// Serves every connection of `listener` as its own task on `executor` until `shutdown` delivers;
// then stops accepting, closes every connection that is not in the middle of a request, lets the
// requests in flight finish within `timeouts.drain` and returns once every connection has closed.
// At the drain's limit it calls `stop_blocking_calls`, gives the requests `timeouts.drain_answer`
// to answer, and cancels what is left, whose connections close without an answer. With `max_connections` open, a
// connection is closed for the next one as choose_to_close picks it (silent since its accept, or its body behind
// `timeouts.body_schedule`); when there is none, the next waits in the listen queue until one of them closes.
Task<void> serve_api(Executor executor, ApiListener listener, std::shared_ptr<const Router> router,
                     ShutdownReceiver shutdown, ServerTimeouts timeouts = {},
                     std::size_t max_connections = kDefaultMaxConnections, StopBlockingCalls stop_blocking_calls = {});

}  // namespace tarnwick::api
