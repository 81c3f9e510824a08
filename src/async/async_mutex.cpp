#include "async/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

Task<AsyncLock> AsyncMutex::lock() {
    co_await channel_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return AsyncLock(this);
}

std::optional<AsyncLock> AsyncMutex::try_lock() {
    if (channel_.try_send(boost::system::error_code{})) {
        return AsyncLock(this);
    }
    return std::nullopt;
}

void AsyncMutex::unlock() noexcept {
    // Hands the lock to the first waiter, if any: its queued send moves into the freed slot.
    channel_.try_receive([](boost::system::error_code) {});
}

}  // namespace tarnwick
