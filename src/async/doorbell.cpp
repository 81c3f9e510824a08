/*
 * Keeps the ring flag, the pending waiter and the generation under one mutex. Every handler is
 * taken out under the lock and called only after the lock is released, so a wake never runs while
 * the mutex is held.
 */
#include "async/doorbell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

namespace tarnwick {

struct Doorbell::State {
    std::mutex mutex;
    bool rung = false;
    Wake waiter;
    std::uint64_t generation = 0;  // tells a late cancellation from the wait it was meant for
};

Doorbell::Doorbell() : state_(std::make_shared<State>()) {}

Doorbell::~Doorbell() {
    Wake dropped;  // destroyed once the lock is released
    std::lock_guard lock(state_->mutex);
    dropped = std::exchange(state_->waiter, nullptr);
}

void Doorbell::ring() {
    Wake wake;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiter) {
            wake = std::exchange(state_->waiter, nullptr);
            // Bumped on each completion, so a cancellation that was armed for this wait finds a
            // different generation and does nothing.
            ++state_->generation;
        } else {
            state_->rung = true;
        }
    }
    if (wake) {
        wake({});
    }
}

Task<void> Doorbell::wait() {
    auto [code] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (code) {
        throw boost::system::system_error(code);
    }
}

bool Doorbell::take_ring(State& state, std::uint64_t& generation) {
    std::lock_guard lock(state.mutex);
    generation = state.generation;
    return std::exchange(state.rung, false);
}

void Doorbell::arm(State& state, Wake wake) {
    {
        std::lock_guard lock(state.mutex);
        // A ring that arrived between take_ring and arm is consumed here and completes the wait at
        // once, instead of being stored.
        if (!std::exchange(state.rung, false)) {
            state.waiter = std::move(wake);
            return;
        }
    }
    wake({});
}

void Doorbell::cancel(State& state, std::uint64_t generation) {
    Wake cancelled;
    {
        std::lock_guard lock(state.mutex);
        // The generation check keeps a late cancellation from aborting a newer wait that has armed
        // since.
        if (state.waiter && state.generation == generation) {
            cancelled = std::exchange(state.waiter, nullptr);
            ++state.generation;
        }
    }
    if (cancelled) {
        cancelled(boost::asio::error::operation_aborted);
    }
}

}  // namespace tarnwick
