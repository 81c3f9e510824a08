/*
 * Runs each coroutine on a strand of its own and records how it ended in a shared TaskState.
 * spawn_task binds the state's cancellation slot and a completion handler that classifies the end,
 * logs failures and closes the done channel. JoinHandle copies share that state: join waits on the
 * channel, finished reads a flag, and cancel posts a signal emission to the task's strand.
 * TaskGroup keeps handles under a lock and drops ended ones as the list grows. It stops its tasks
 * in two stages: total cancellation and a bounded wait, then terminal cancellation.
 */
#include "async/task.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "async/async_error.hpp"
#include "common/log.hpp"

namespace tarnwick {
namespace detail {

struct TaskState {
    // done is built on the task's strand with room for one message, but nothing sends on it;
    // closing it is the only signal.
    TaskState(Executor strand_executor, std::string task_label)
        : strand(std::move(strand_executor)), label(std::move(task_label)), done(strand, 1) {}

    Executor strand;
    std::string label;
    // Touched only on the strand.
    boost::asio::cancellation_signal signal;
    // Closed when the task has ended; closing wakes every waiting join.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    // finish stores outcome before setting finished, so a reader that sees finished true then
    // loads the final outcome.
    std::atomic<bool> finished{false};
    // Set by cancel() before the emission is posted, so finish can tell a requested cancellation
    // from one that arrived otherwise.
    std::atomic<bool> cancel_requested{false};
    std::atomic<TaskOutcome> outcome{TaskOutcome::Succeeded};
};

}  // namespace detail

namespace {

// Runs once per task as its completion handler, on the strand. A cancellation exception counts as
// Cancelled only when cancel() asked for it; otherwise it is logged and counted as Failed.
void finish(detail::TaskState& state, const std::exception_ptr& failure) {
    if (!failure) {
        state.outcome = TaskOutcome::Succeeded;
    } else if (state.cancel_requested && is_cancellation(failure)) {
        state.outcome = TaskOutcome::Cancelled;
    } else {
        state.outcome = TaskOutcome::Failed;
        // An empty label is logged as "task".
        const std::string label = state.label.empty() ? std::string("task") : state.label;
        TW_ERROR(log::target::core, "{} failed: {}", label, to_error(failure).inline_text());
    }
    // Outcome first, then the flag, then close: a join woken by the close, or one that sees the
    // flag, reads the final outcome.
    state.finished = true;
    state.done.close();
}

}  // namespace

JoinHandle spawn_task(const Executor& executor, std::string label, Task<void> task) {
    // A fresh strand per task keeps the signal emission posted by cancel and the run of finish
    // from racing each other.
    Executor strand = boost::asio::make_strand(executor);
    auto state = std::make_shared<detail::TaskState>(strand, std::move(label));
    // The handler captures the shared state, which keeps it alive until the task ends even after
    // every handle is dropped.
    boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            state->signal.slot(),
            boost::asio::bind_executor(strand, [state](std::exception_ptr failure) { finish(*state, failure); })));
    return JoinHandle(std::move(state));
}

Task<TaskOutcome> JoinHandle::join() const {
    // A default-constructed handle has no task and reports success at once.
    if (!state_) {
        co_return TaskOutcome::Succeeded;
    }
    auto state = state_;  // the task's state outlives this handle's copy being reassigned meanwhile
    if (!state->finished) {
        auto [code] = co_await state->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        // The receive ends when done is closed. A cancellation error while the task is still
        // running means the waiter itself was cancelled, so it is thrown; otherwise the outcome is
        // read.
        if (is_cancellation(code) && !state->finished) {
            throw boost::system::system_error(code);
        }
    }
    co_return state->outcome.load();
}

bool JoinHandle::finished() const noexcept { return !state_ || state_->finished; }

void JoinHandle::cancel(boost::asio::cancellation_type type) const {
    // An empty handle, or a task that has already ended, is left alone.
    if (!state_ || state_->finished) {
        return;
    }
    state_->cancel_requested = true;
    // The signal may be touched only on the strand, so the emission is posted there. finished is
    // checked again because the task may end before the post runs.
    boost::asio::post(state_->strand, [state = state_, type] {
        if (!state->finished) {
            state->signal.emit(type);
        }
    });
}

JoinHandle TaskGroup::spawn(std::string label, Task<void> task) {
    auto handle = spawn_task(executor_, std::move(label), std::move(task));
    auto tasks = tasks_.lock();
    // Amortised sweep. At 64 handles with 10 still running, the sweep leaves 10 and the next one
    // comes at max(64, 20) = 64; with 100 running it comes at 200.
    if (tasks->handles.size() >= tasks->sweep_at) {
        std::erase_if(tasks->handles, [](const JoinHandle& h) { return h.finished(); });
        tasks->sweep_at = std::max<std::size_t>(64, 2 * tasks->handles.size());
    }
    tasks->handles.push_back(handle);
    return handle;
}

// A copy taken under the lock, so cancelling and joining run without holding it.
std::vector<JoinHandle> TaskGroup::snapshot() const { return tasks_.lock()->handles; }

void TaskGroup::cancel_all(boost::asio::cancellation_type type) {
    for (const auto& handle : snapshot()) {
        handle.cancel(type);
    }
}

Task<void> TaskGroup::wait_all() {
    // Waits in spawn order; tasks spawned after the snapshot are not waited for.
    for (const auto& handle : snapshot()) {
        co_await handle.join();
    }
}

Task<bool> TaskGroup::shutdown(std::chrono::steady_clock::duration grace) {
    using namespace boost::asio::experimental::awaitable_operators;
    cancel_all(boost::asio::cancellation_type::total);
    const Executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, grace);
    // Index 0 means every task ended within grace, and the timer side is cancelled; otherwise the
    // timer fired first.
    const auto first = co_await (wait_all() || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0) {
        co_return true;
    }
    // The tasks that outlived the grace period get terminal cancellation, then an unbounded wait.
    cancel_all(boost::asio::cancellation_type::terminal);
    co_await wait_all();
    co_return false;
}

std::size_t TaskGroup::running() const {
    return tasks_.with([](const Tasks& group) {
        const auto& tasks = group.handles;
        return static_cast<std::size_t>(
            std::count_if(tasks.begin(), tasks.end(), [](const JoinHandle& h) { return !h.finished(); }));
    });
}

}  // namespace tarnwick
