#include "async/in_flight_limit.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/doorbell.hpp"

namespace tarnwick {

struct InFlightLimit::Waiter {
    Doorbell bell;
};

InFlightLimit::InFlightLimit(std::size_t capacity) : capacity_(capacity), available_(capacity) {}

// Every access below is sequentially consistent: a waiter counts itself in and then looks at the
// free permits, a release frees one and then looks at the waiters, and one of the two must see the
// other (on x86 this costs nothing over the weaker orders: each change is a locked instruction).
std::optional<InFlightPermit> InFlightLimit::try_acquire() noexcept {
    auto available = available_.load();
    while (available > 0) {
        if (available_.compare_exchange_weak(available, available - 1)) {
            return InFlightPermit(this);
        }
    }
    return std::nullopt;
}

Task<InFlightPermit> InFlightLimit::acquire() {
    if (auto permit = try_acquire()) {
        co_return std::move(*permit);
    }
    const auto waiter = std::make_shared<Waiter>();
    while (true) {
        queue_.with([&](auto& queue) {
            queue.push_back(waiter);
            waiting_.fetch_add(1);
        });
        // A permit released before the waiter was counted woke nobody.
        if (auto permit = try_acquire()) {
            leave_queue(waiter);
            co_return std::move(*permit);
        }
        auto [code] = co_await waiter->bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (code) {
            leave_queue(waiter);
            throw boost::system::system_error(code);
        }
        if (auto permit = try_acquire()) {
            co_return std::move(*permit);
        }
        // Someone was quicker; wait for the next release.
    }
}

void InFlightLimit::release() noexcept {
    available_.fetch_add(1);
    if (waiting_.load() > 0) {
        wake_one();
    }
}

void InFlightLimit::wake_one() noexcept {
    std::shared_ptr<Waiter> next;
    {
        auto queue = queue_.lock();
        if (queue->empty()) {
            return;
        }
        next = std::move(queue->front());
        queue->pop_front();
        waiting_.fetch_sub(1);
    }
    next->bell.ring();
}

void InFlightLimit::leave_queue(const std::shared_ptr<Waiter>& waiter) noexcept {
    const bool was_woken = queue_.with([&](auto& queue) {
        if (std::erase(queue, waiter) > 0) {
            waiting_.fetch_sub(1);
            return false;
        }
        return true;  // only a wake-up takes a waiter out of the queue
    });
    if (was_woken && available_.load() > 0) {
        wake_one();
    }
}

}  // namespace tarnwick
