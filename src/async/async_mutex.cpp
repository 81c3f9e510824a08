#include "async/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/doorbell.hpp"

namespace tarnwick {

struct AsyncMutex::Waiter {
    Doorbell bell;
    bool granted = false;  // set, under the mutex's lock, when unlock() handed the lock over
};

Task<AsyncLock> AsyncMutex::lock() {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return AsyncLock(this);
        }
        waiter = std::make_shared<Waiter>();
        waiters_.push_back(waiter);
    }
    auto [code] = co_await waiter->bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    bool granted = false;
    {
        std::lock_guard guard(mutex_);
        granted = waiter->granted;
        if (!granted) {
            std::erase(waiters_, waiter);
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
    std::lock_guard guard(mutex_);
    if (locked_) {
        return std::nullopt;
    }
    locked_ = true;
    return AsyncLock(this);
}

void AsyncMutex::unlock() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    next->bell.ring();
}

}  // namespace tarnwick
