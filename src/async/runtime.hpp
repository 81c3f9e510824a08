#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/types.h>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/task_types.hpp"

namespace tarnwick {

// The asynchronous runtime: one io_context run by one worker thread per core, and a separate pool
// for the few blocking calls (file reads and writes) so they never hold up a worker. The pool is
// an io_context of its own with its own threads. An exception that escapes a handler to one of
// these threads is logged at error, target tarnwick_core, as "runtime thread caught an escaped
// exception: <whole chain>", and the thread runs on.
class Runtime {
public:
    explicit Runtime(unsigned worker_count = default_worker_count());
    // Stops the workers and the pool at once: tasks still running never resume and are destroyed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static unsigned default_worker_count() noexcept;

    Executor executor() noexcept { return context_.get_executor(); }
    boost::asio::io_context& context() noexcept { return context_; }
    Executor blocking_executor() noexcept { return blocking_.get_executor(); }
    unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }
    // Kernel thread ids of the workers, for looking at them from outside (/proc/self/task/TID).
    const std::vector<pid_t>& worker_thread_ids() const noexcept { return worker_tids_; }

    // Runs `task` on the workers and blocks the calling thread until it ends; returns its result or
    // throws what it threw. Never call it from a worker.
    template <typename T>
    T block_on(Task<T> task) {
        return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
    }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context context_;
    WorkGuard work_;
    boost::asio::io_context blocking_;
    WorkGuard blocking_work_;
    std::vector<std::thread> workers_;
    std::vector<pid_t> worker_tids_;
    std::vector<std::thread> blocking_threads_;
};

}  // namespace tarnwick
