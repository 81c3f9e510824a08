#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "async/task_types.hpp"

namespace tarnwick {

// After a failed accept (out of descriptors or memory) a server pauses this long before the next,
// so its loop cannot spin; what it serves meanwhile goes on.
inline constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

// A TCP acceptor bound to `endpoint` (address reuse on, so a restart does not wait out TIME_WAIT) and
// listening. Throws the operating system's error of the step that failed.
boost::asio::ip::tcp::acceptor open_tcp_listener(const Executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnwick
