#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "async/runtime.hpp"

namespace tarnwick::dns {

// The result of `operation`, or nothing when `limit` passes first; the operation is then cancelled
// and has ended when this returns.
template <typename T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> operation) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto first =
        co_await (std::move(operation) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 0) {
        co_return std::move(std::get<0>(first));
    }
    co_return std::nullopt;
}

}  // namespace tarnwick::dns
