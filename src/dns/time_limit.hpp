#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "async/runtime.hpp"

namespace tarnwick::dns {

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

}  // namespace detail

// Runs `task` for at most `limit`: its value, or nothing when the limit passed first (the task is
// then cancelled). What the task throws is rethrown.
template <typename T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto raced = co_await (detail::catch_outcome(std::move(task)) || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() != 0) {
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
    auto raced = co_await (detail::catch_outcome(std::move(task)) || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() != 0) {
        co_return false;
    }
    if (auto failure = std::get<0>(raced).failure) {
        std::rethrow_exception(failure);
    }
    co_return true;
}

}  // namespace tarnwick::dns
