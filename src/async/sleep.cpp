/*
 * Suspends the calling coroutine for the given duration with a steady_timer created on the
 * coroutine's own executor.
 */
#include "async/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarnwick
