#include "async/in_flight_limit.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>

#include "async/doorbell.hpp"
#include "async/lock_guarded.hpp"

namespace tarnwick {

// Every access below is sequentially consistent: a waiter counts itself in and then looks at the
// free permits, a release frees one and then looks at the waiters, and one of the two must see the
// other (on x86 this costs nothing over the weaker orders: each change is a locked instruction).
struct InFlightLimit::State {
    struct Waiter {
        Doorbell bell;
    };

    explicit State(std::size_t places) : capacity(places), available(places) {}

    static std::optional<InFlightPermit> try_acquire(const std::shared_ptr<State>& self) noexcept {
        auto free = self->available.load();
        while (free > 0) {
            if (self->available.compare_exchange_weak(free, free - 1)) {
                return InFlightPermit(self);
            }
        }
        return std::nullopt;
    }

    // The waiting side holds the state, not the limit: the limit may go while it waits.
    static Task<InFlightPermit> acquire(std::shared_ptr<State> self) {
        if (auto permit = try_acquire(self)) {
            co_return std::move(*permit);
        }
        const auto waiter = std::make_shared<Waiter>();
        while (true) {
            self->queue.with([&](auto& waiters) {
                waiters.push_back(waiter);
                self->waiting.fetch_add(1);
            });
            // A permit released before the waiter was counted woke nobody.
            if (auto permit = try_acquire(self)) {
                self->leave_queue(waiter);
                co_return std::move(*permit);
            }
            auto [code] = co_await waiter->bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (code) {
                self->leave_queue(waiter);
                throw boost::system::system_error(code);
            }
            if (auto permit = try_acquire(self)) {
                co_return std::move(*permit);
            }
            // Someone was quicker; wait for the next release.
        }
    }

    void release(std::size_t places) noexcept {
        available.fetch_add(places);
        for (std::size_t woken = 0; woken < places && waiting.load() > 0; ++woken) {
            wake_one();
        }
    }

    void wake_one() noexcept {
        std::shared_ptr<Waiter> next;
        {
            auto held = queue.lock();
            if (held->empty()) {
                return;
            }
            next = std::move(held->front());
            held->pop_front();
            waiting.fetch_sub(1);
        }
        next->bell.ring();
    }

    // Leaves the queue after a wait that ended without a wake-up of its own. When a wake-up had
    // already picked this waiter, it goes to the next one, so no free permit is left unclaimed.
    void leave_queue(const std::shared_ptr<Waiter>& waiter) noexcept {
        const bool was_woken = queue.with([&](auto& held) {
            if (std::erase(held, waiter) > 0) {
                waiting.fetch_sub(1);
                return false;
            }
            return true;  // only a wake-up takes a waiter out of the queue
        });
        if (was_woken && available.load() > 0) {
            wake_one();
        }
    }

    const std::size_t capacity;
    std::atomic<std::size_t> available;
    // Waiters in the queue; changed only under the queue's lock, read without it by release().
    std::atomic<std::size_t> waiting{0};
    LockGuarded<std::deque<std::shared_ptr<Waiter>>> queue;
};

InFlightLimit::InFlightLimit(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

std::optional<InFlightPermit> InFlightLimit::try_acquire() noexcept { return State::try_acquire(state_); }

Task<InFlightPermit> InFlightLimit::acquire() { return State::acquire(state_); }

std::size_t InFlightLimit::capacity() const noexcept { return state_->capacity; }

std::size_t InFlightLimit::in_use() const noexcept { return state_->capacity - available(); }

std::size_t InFlightLimit::available() const noexcept { return state_->available.load(std::memory_order_relaxed); }

void InFlightPermit::release() noexcept {
    if (const auto state = std::exchange(state_, nullptr)) {
        state->release(std::exchange(places_, 0));
    }
}

void InFlightPermit::join(InFlightPermit&& other) noexcept {
    if (!other.held()) {
        return;
    }
    if (!held()) {
        *this = std::move(other);
        return;
    }
    places_ += std::exchange(other.places_, 0);
    other.state_.reset();
}

}  // namespace tarnwick
