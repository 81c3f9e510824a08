#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "async/lock_guarded.hpp"
#include "async/task_types.hpp"

namespace tarnwick {

enum class TaskOutcome { Succeeded, Failed, Cancelled };

namespace detail {
struct TaskState;
}

// The handle on a spawned task: wait for it to end, or ask it to stop. Copies share the task; a
// task keeps running when every handle is gone.
class JoinHandle {
public:
    JoinHandle() = default;

    // Waits until the task has ended. Throws only when the waiter itself is cancelled.
    Task<TaskOutcome> join() const;
    bool finished() const noexcept;

    // Asks the task to stop by emitting `type` on its cancellation slot, on the task's own strand.
    // A coroutine takes only terminal cancellation unless it opted in to more with
    // this_coro::reset_cancellation_state.
    void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) const;

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend JoinHandle spawn_task(const Executor& executor, std::string label, Task<void> task);
    explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a strand of its own on `executor`. When it ends with an error, logs at error,
// target tarnwick_core, "<label> failed: <whole chain>"; an end caused by cancel() is not logged.
// Every task of the daemon starts here, so no failure ends silently.
JoinHandle spawn_task(const Executor& executor, std::string label, Task<void> task);

// A set of tasks stopped together, for servers and their connections: shutdown() emits total
// cancellation (finish the request in flight), waits a bounded time, then emits terminal.
class TaskGroup {
public:
    explicit TaskGroup(Executor executor) : executor_(std::move(executor)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    JoinHandle spawn(std::string label, Task<void> task);
    void cancel_all(boost::asio::cancellation_type type);
    // Waits until every task spawned so far has ended.
    Task<void> wait_all();
    // Total cancellation, up to `grace` for the tasks to end, then terminal cancellation and a wait
    // without limit. True when every task ended within `grace`.
    Task<bool> shutdown(std::chrono::steady_clock::duration grace);
    // Tasks that have not ended yet.
    std::size_t running() const;

private:
    std::vector<JoinHandle> snapshot() const;

    // Ended tasks are dropped only when the list has doubled since the last sweep, so a spawn costs
    // the same however many tasks run (a DNS server spawns one per query).
    struct Tasks {
        std::vector<JoinHandle> handles;
        std::size_t sweep_at = 64;
    };

    Executor executor_;
    LockGuarded<Tasks> tasks_;
};

}  // namespace tarnwick
