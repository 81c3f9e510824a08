#include "async/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/doorbell.hpp"

namespace tarnwick {

struct AsyncMutex::Waiter {
    Doorbell bell;
    bool granted = false;  // set, under the queue's lock, when unlock() handed the lock over
};

Task<AsyncLock> AsyncMutex::lock() {
    std::shared_ptr<Waiter> waiter;
    {
        auto queue = queue_.lock();
        if (!queue->locked) {
            queue->locked = true;
            co_return AsyncLock(this);
        }
        waiter = std::make_shared<Waiter>();
        queue->waiters.push_back(waiter);
    }
    auto [code] = co_await waiter->bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    bool granted = false;
    {
        auto queue = queue_.lock();
        granted = waiter->granted;
        if (!granted) {
            std::erase(queue->waiters, waiter);
        }
    }
    if (granted) {
        if (!code) {
            co_return AsyncLock(this);
        }
        unlock();  // the turn came as the wait was cancelled: the next waiter gets it
    }
    throw boost::system::system_error(code ? code : boost::asio::error::operation_aborted);
}

std::optional<AsyncLock> AsyncMutex::try_lock() {
    auto queue = queue_.lock();
    if (queue->locked) {
        return std::nullopt;
    }
    queue->locked = true;
    return AsyncLock(this);
}

void AsyncMutex::unlock() noexcept {
    std::shared_ptr<Waiter> next;
    {
        auto queue = queue_.lock();
        if (queue->waiters.empty()) {
            queue->locked = false;
            return;
        }
        next = std::move(queue->waiters.front());
        queue->waiters.pop_front();
        next->granted = true;
    }
    next->bell.ring();
}

}  // namespace tarnwick
