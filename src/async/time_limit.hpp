#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "async/task_types.hpp"

namespace tarnwick {

namespace detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
};

template <>
struct Outcome<void> {
    bool done = false;
    std::exception_ptr failure;
};

// Asio's || waits for one success: a step that fails at once would otherwise sit out the timer.
template <typename T>
Task<Outcome<T>> catch_outcome(Task<T> task) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.done = true;
        } else {
            outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// The timer's side of the race: true when it expired, false when it was cancelled. The usual end
// (cancelled because the step finished first) throws nothing: an exception per query costs more
// than the step itself.
inline Task<bool> timer_expired(boost::asio::steady_timer& timer) {
    const auto [code] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !code;
}

// A cancelled timer that still won the race: the whole wait was cancelled from outside.
inline void throw_if_cancelled_from_outside(bool expired) {
    if (!expired) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace detail

// Runs `task` for at most `limit`: its value, or nothing when the limit passed first (the task is
// then cancelled). What the task throws is rethrown.
template <typename T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto raced = co_await (detail::catch_outcome(std::move(task)) || detail::timer_expired(timer));
    if (raced.index() != 0) {
        detail::throw_if_cancelled_from_outside(std::get<1>(raced));
        co_return std::nullopt;
    }
    auto& outcome = std::get<0>(raced);
    if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
    }
    co_return std::move(outcome.value);
}

// As within() for a task without a value: true when it ended in time.
inline Task<bool> within(std::chrono::steady_clock::duration limit, Task<void> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto raced = co_await (detail::catch_outcome(std::move(task)) || detail::timer_expired(timer));
    if (raced.index() != 0) {
        detail::throw_if_cancelled_from_outside(std::get<1>(raced));
        co_return false;
    }
    if (auto failure = std::get<0>(raced).failure) {
        std::rethrow_exception(failure);
    }
    co_return true;
}

}  // namespace tarnwick
