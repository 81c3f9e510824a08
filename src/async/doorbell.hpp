#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "async/task_types.hpp"

namespace tarnwick {

// Wakes one waiting coroutine. It keeps at most one ring, so ringing never blocks and a ring that
// comes before the wait is not lost; a waiter re-checks its condition after every ring. The
// channels and the async mutex rest on it.
//
// Not Asio 1.81's concurrent_channel: cancelling its only waiting receive leaves a buffered channel
// refusing every try_send until the next receive, so a ring in that gap was lost (a supervisor then
// missed its shutdown).
class Doorbell {
public:
    Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    // A wait still pending is dropped, as a channel drops its waiting operations.
    ~Doorbell();

    // Wakes the waiter, or keeps the ring for the next wait. Never runs a handler inline; safe from
    // any thread.
    void ring();

    // Completes with no error after a ring, or with operation_aborted when cancelled. One waiter at
    // a time. The handler runs on its own associated executor.
    template <typename Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_](auto handler) { initiate(state, std::move(handler)); }, token);
    }

    // async_wait for coroutines: returns after a ring, throws operation_aborted when cancelled.
    Task<void> wait();

private:
    struct State;
    using Wake = std::function<void(boost::system::error_code)>;

    // Step one of a wait: a kept ring is taken at once (true); otherwise returns false and
    // `generation` names the wait for a later cancellation.
    static bool take_ring(State& state, std::uint64_t& generation);
    // Step two: `wake` becomes the waiter, or is called at once when a ring came in between.
    static void arm(State& state, Wake wake);
    // Completes the wait `generation` with operation_aborted, if it is still pending.
    static void cancel(State& state, std::uint64_t generation);

    template <typename Handler>
    static void initiate(const std::shared_ptr<State>& state, Handler handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        // Every completion runs on the waiter's own executor, where the cancellation slot is also
        // used, so clearing it cannot race with an emission.
        Wake complete = [executor, held, slot](boost::system::error_code code) mutable {
            boost::asio::post(executor, [held, slot, code]() mutable {
                if (slot.is_connected()) {
                    slot.clear();
                }
                Handler ready = std::move(**held);
                held->reset();
                std::move(ready)(code);
            });
        };
        std::uint64_t generation = 0;
        if (take_ring(*state, generation)) {
            complete({});
            return;
        }
        // The slot is set before the wait can complete, so no completion clears it first.
        if (slot.is_connected()) {
            slot.assign([state, generation](boost::asio::cancellation_type) { cancel(*state, generation); });
        }
        arm(*state, std::move(complete));
    }

    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
