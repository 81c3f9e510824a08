#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "async/task_types.hpp"

namespace tarnwick {

namespace detail {

// Calls `fn` once and gives what came of it as the completion's arguments. `fn` is taken by value, so
// whatever it holds is gone before the caller resumes.
template <typename Fn>
auto outcome_of(Fn fn) {
    using Result = std::invoke_result_t<Fn&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        return std::tuple(failure);
    } else {
        std::optional<Result> value;
        try {
            value.emplace(fn());
        } catch (...) {
            failure = std::current_exception();
        }
        return std::tuple(failure, std::move(value));
    }
}

// Runs the function on the pool, then resumes the awaiting coroutine on its own executor. It never
// connects the awaiter's cancellation slot: the function may refer into the awaiting frame, so that
// frame has to wait for the function's return however it is cancelled meanwhile. (A co_spawn onto
// the pool would forward the cancellation, and its entry point would then throw out of the pool.)
struct PoolCall {
    template <typename Handler, typename Fn>
    void operator()(Handler handler, Executor pool, Fn fn) const {
        auto resume_on = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                             boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(std::move(pool), [handler = std::move(handler), fn = std::move(fn),
                                            resume_on = std::move(resume_on)]() mutable {
            auto outcome = outcome_of(std::move(fn));
            boost::asio::post(resume_on, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::apply(std::move(handler), std::move(outcome));
            });
        });
    }
};

}  // namespace detail

// Runs `fn` on `pool` (the runtime's blocking executor) and resumes the caller on its own executor
// with the result, or with what `fn` threw. The caller always waits for `fn` to return: cancelling it
// meanwhile takes effect at its next wait after this one.
// g++ 12 destroys the by-value captures of a lambda written inside a co_await expression twice, so
// the awaited operation is a named local.
template <typename Fn>
Task<std::invoke_result_t<Fn&>> run_blocking(Executor pool, Fn fn) {
    using Result = std::invoke_result_t<Fn&>;
    using Token = const boost::asio::use_awaitable_t<Executor>&;
    if constexpr (std::is_void_v<Result>) {
        auto call = boost::asio::async_initiate<Token, void(std::exception_ptr)>(
            detail::PoolCall{}, boost::asio::use_awaitable_t<Executor>{}, std::move(pool), std::move(fn));
        co_await std::move(call);
    } else {
        auto call = boost::asio::async_initiate<Token, void(std::exception_ptr, std::optional<Result>)>(
            detail::PoolCall{}, boost::asio::use_awaitable_t<Executor>{}, std::move(pool), std::move(fn));
        co_return std::move(*co_await std::move(call));
    }
}

}  // namespace tarnwick
