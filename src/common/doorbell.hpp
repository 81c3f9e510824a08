#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tarnwick::detail {

// Wakes one waiting coroutine. It holds at most one ring, so ringing (try_send) never blocks and a
// ring that comes before the wait is not lost; a waiter re-checks its condition after every ring.
using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace tarnwick::detail
