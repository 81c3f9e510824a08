#include "async/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <tuple>

#include "async/doorbell.hpp"

namespace tarnwick {

// Every field but the bell is read and changed only under the mutex's state lock.
struct AsyncMutex::Waiter {
    Doorbell bell;
    bool woken = false;    // rung, and has not looked at the lock since
    bool granted = false;  // handed the lock by unlock(), and out of the queue
    int losses = 0;        // woken, then found the lock taken again
    int passes = 0;        // others took the lock while this one stood first
};

// Taking a free lock while others wait passes over the first of them.
void AsyncMutex::State::take_free() noexcept {
    locked = true;
    if (!waiters.empty()) {
        ++waiters.front()->passes;
    }
}

void AsyncMutex::State::remove(const std::shared_ptr<Waiter>& waiter) noexcept {
    if (!waiters.empty() && waiters.front() == waiter) {
        waiters.pop_front();
    } else {
        std::erase(waiters, waiter);
    }
}

// The waiter to ring so that a free lock has its first waiter awake; nobody when it already is.
std::shared_ptr<AsyncMutex::Waiter> AsyncMutex::State::wake_first() noexcept {
    if (locked || waiters.empty() || waiters.front()->woken) {
        return nullptr;
    }
    waiters.front()->woken = true;
    return waiters.front();
}

Task<AsyncLock> AsyncMutex::lock() {
    std::shared_ptr<Waiter> waiter;
    {
        auto state = state_.lock();
        if (!state->locked) {
            state->take_free();
            co_return AsyncLock(this);
        }
        waiter = std::make_shared<Waiter>();
        state->waiters.push_back(waiter);
    }
    for (;;) {
        boost::system::error_code code;
        try {
            std::tie(code) = co_await waiter->bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        } catch (const boost::system::system_error& failure) {
            code = failure.code();  // cancelled before this wait began (a wait after a lost race)
        }
        if (code) {
            leave(waiter);
            throw boost::system::system_error(code);
        }
        auto state = state_.lock();
        if (waiter->granted) {
            break;
        }
        waiter->woken = false;
        if (!state->locked) {
            state->locked = true;
            state->remove(waiter);
            break;
        }
        ++waiter->losses;  // still first: the holder's unlock wakes it again
    }
    co_return AsyncLock(this);
}

std::optional<AsyncLock> AsyncMutex::try_lock() {
    auto state = state_.lock();
    if (state->locked) {
        return std::nullopt;
    }
    state->take_free();
    return AsyncLock(this);
}

void AsyncMutex::unlock() noexcept {
    std::shared_ptr<Waiter> ring;
    {
        auto state = state_.lock();
        const bool hand_over = !state->waiters.empty() && (state->waiters.front()->losses >= kLossesBeforeHandOff ||
                                                           state->waiters.front()->passes >= kPassesBeforeHandOff);
        if (hand_over) {
            // Stays locked, now the first waiter's; one already woken finds it so when it runs.
            std::shared_ptr<Waiter> first = std::move(state->waiters.front());
            state->waiters.pop_front();
            first->granted = true;
            if (!std::exchange(first->woken, true)) {
                ring = std::move(first);
            }
        } else {
            state->locked = false;
            ring = state->wake_first();
        }
    }
    if (ring) {
        ring->bell.ring();
    }
}

void AsyncMutex::leave(const std::shared_ptr<Waiter>& waiter) noexcept {
    std::shared_ptr<Waiter> ring;
    bool granted = false;
    {
        auto state = state_.lock();
        granted = waiter->granted;
        if (!granted) {
            state->remove(waiter);
            ring = state->wake_first();  // the wake-up it may have had goes to the next one
        }
    }
    if (granted) {
        unlock();  // the lock came as the wait was cancelled: the next waiter gets it
    } else if (ring) {
        ring->bell.ring();
    }
}

}  // namespace tarnwick
