#include "process/terminate_child.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <exception>

#include "common/async_error.hpp"
#include "common/log.hpp"
#include "common/sleep.hpp"

namespace tarnwick::process {

Task<void> terminate_child(ChildProcess& child) {
    try {
        child.kill(SIGKILL);
    } catch (const Error& error) {
        TW_DEBUG(log::target::process, "cannot send kill signal to child: {}", error.inline_text());
    }
    namespace asio = boost::asio;
    const Executor executor = co_await asio::this_coro::executor;
    // Whichever ends first, also a failed wait: || would let a failed wait sit out the whole limit.
    auto [order, wait_failure, status, timer_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, child.wait(), asio::deferred),
            asio::co_spawn(executor, sleep_for(kTerminateTimeout), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    static_cast<void>(status);
    if (order[0] == 0) {
        // Ended, or the wait failed: either way there is nothing more to do. Only a cancellation of
        // this task itself goes on.
        if (wait_failure && is_cancellation(wait_failure)) {
            std::rethrow_exception(wait_failure);
        }
        co_return;
    }
    if (timer_failure) {
        std::rethrow_exception(timer_failure);  // this task was cancelled
    }
    TW_WARN(log::target::process, "child process did not stop within timeout");
}

}  // namespace tarnwick::process
