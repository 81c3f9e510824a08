/*
 * Waiters register a doorbell under the state lock. set() takes the whole list and rings each bell
 * after the lock is released.
 */
#include "async/async_event.hpp"

#include <algorithm>

#include "async/doorbell.hpp"

namespace tarnwick {

void AsyncEvent::set() {
    std::vector<std::shared_ptr<Doorbell>> waiters;
    {
        auto state = state_.lock();
        if (state->set) {
            return;
        }
        state->set = true;
        // Swapping empties the list under the lock, so each bell is rung only once and outside the
        // lock.
        waiters.swap(state->waiters);
    }
    for (const auto& bell : waiters) {
        bell->ring();
    }
}

bool AsyncEvent::is_set() const { return state_.lock()->set; }

Task<void> AsyncEvent::wait() {
    auto bell = std::make_shared<Doorbell>();
    {
        auto state = state_.lock();
        if (state->set) {
            co_return;
        }
        state->waiters.push_back(bell);
    }
    try {
        co_await bell->wait();
    } catch (...) {
        // A cancelled waiter leaves no bell behind; one rung as it was cancelled costs nothing.
        std::erase(state_.lock()->waiters, bell);
        throw;
    }
}

}  // namespace tarnwick
