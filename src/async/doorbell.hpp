#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/task_types.hpp"

namespace tarnwick::detail {

// Wakes one waiting coroutine. It holds at most one ring, so ringing never blocks and a ring that comes
// before the wait is not lost; a waiter re-checks its condition after every ring.
//
// Not Asio 1.81's concurrent_channel: cancelling its only waiting receive leaves a buffered channel
// refusing every try_send until the next receive, so a ring in that gap was lost (a supervisor then
// missed its shutdown).
class Doorbell {
public:
    explicit Doorbell(const Executor& /*executor*/, std::size_t /*kept rings: always one*/ = 1)
        : state_(std::make_shared<State>()) {}

    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    // A wait still pending is dropped, as a channel drops its waiting operations.
    ~Doorbell() {
        std::function<void(boost::system::error_code)> dropped;
        std::lock_guard lock(state_->mutex);
        dropped = std::exchange(state_->waiter, nullptr);
    }

    // Wakes the waiter, or keeps the ring for the next wait. Never runs a handler inline.
    bool try_send(boost::system::error_code = {}) {
        std::function<void(boost::system::error_code)> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->waiter) {
                wake = std::exchange(state_->waiter, nullptr);
                ++state_->generation;
            } else {
                state_->rung = true;
            }
        }
        if (wake) {
            wake({});
        }
        return true;
    }

    // Completes with no error after a ring, or with operation_aborted when cancelled. One waiter at a time.
    template <typename Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_](auto handler) {
                using Handler = decltype(handler);
                auto executor = boost::asio::get_associated_executor(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
                // Every completion runs on the waiter's own executor, where the cancellation slot is
                // also used, so clearing it cannot race with an emission.
                auto complete = [executor, held, slot](boost::system::error_code code) mutable {
                    boost::asio::post(executor, [held, slot, code]() mutable {
                        if (slot.is_connected()) {
                            slot.clear();
                        }
                        Handler ready = std::move(**held);
                        held->reset();
                        std::move(ready)(code);
                    });
                };
                std::unique_lock lock(state->mutex);
                if (state->rung) {
                    state->rung = false;
                    lock.unlock();
                    complete({});
                    return;
                }
                state->waiter = complete;
                const std::uint64_t generation = state->generation;
                lock.unlock();
                if (slot.is_connected()) {
                    slot.assign([state, generation](boost::asio::cancellation_type) {
                        std::function<void(boost::system::error_code)> cancel;
                        {
                            std::lock_guard guard(state->mutex);
                            if (state->waiter && state->generation == generation) {
                                cancel = std::exchange(state->waiter, nullptr);
                                ++state->generation;
                            }
                        }
                        if (cancel) {
                            cancel(boost::asio::error::operation_aborted);
                        }
                    });
                }
            },
            token);
    }

private:
    struct State {
        std::mutex mutex;
        bool rung = false;
        std::function<void(boost::system::error_code)> waiter;
        std::uint64_t generation = 0;  // tells a late cancellation from the wait it was meant for
    };

    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::detail
