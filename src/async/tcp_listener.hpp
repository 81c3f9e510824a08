#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "async/task_types.hpp"

namespace tarnwick {

// A TCP acceptor bound to `endpoint` (address reuse on, so a restart does not wait out TIME_WAIT) and
// listening. Throws the operating system's error of the step that failed.
boost::asio::ip::tcp::acceptor open_tcp_listener(const Executor& executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnwick
