/*
 * Owns a started child through its ChildState and exposes waiting, signalling and output
 * collection as coroutines on the pidfd's executor. wait_for_exit is the one path that reaps. It
 * polls waitpid without blocking and, while the child still runs, awaits the pidfd becoming
 * readable; it stores the status so later waits return it at once. wait_for races that wait
 * against a timer, and wait_with_output drains both pipes before reaping. The destructor reaps a
 * child nobody waited for, on a background task, unless the context's ChildReaper reports that
 * shutdown has begun.
 */
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "async/async_error.hpp"
#include "async/child_process_reaper.hpp"
#include "async/child_state.hpp"
#include "async/sleep.hpp"
#include "async/subprocess.hpp"
#include "common/log.hpp"

namespace tarnwick {
namespace detail {

Task<int> wait_for_exit(ChildState& state) {
    for (;;) {
        if (state.status) {
            co_return *state.status;
        }
        int status = 0;
        // With WNOHANG, 0 means the child still runs; the loop then waits on the pidfd and calls
        // waitpid again, because readability alone reaps nothing.
        const pid_t reaped = ::waitpid(state.pid, &status, WNOHANG);
        if (reaped == state.pid) {
            state.status = status;
            co_return status;
        }
        if (reaped < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        auto [code] = co_await state.pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
        // The descriptor wait fails when it is cancelled or errors, and that code is thrown so the
        // caller sees it.
        if (code) {
            throw_error_code(code);
        }
    }
}

}  // namespace detail

namespace {

// Takes the state over, so the pid and pidfd stay alive after the ChildProcess is gone, until the
// child is reaped.
Task<void> reap_in_background(std::unique_ptr<detail::ChildState> state) { co_await detail::wait_for_exit(*state); }

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<detail::ChildState> state) noexcept : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // The old state ends up in `moved`, so its destructor kills and reaps it just as for any
    // dropped child.
    ChildProcess moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
}

ChildProcess::~ChildProcess() {
    // Nothing is left to do after a move, or once a wait has stored the status, since the child is
    // then already reaped.
    if (!state_ || state_->status) {
        return;
    }
    if (state_->kill_on_drop) {
        // Not reaped yet, so the id still names the child and its group, whatever has ended.
        if (state_->leads_group) {
            ::kill(-state_->pid, SIGKILL);
        } else {
            ::syscall(SYS_pidfd_send_signal, state_->pidfd.native_handle(), SIGKILL, nullptr, 0);
        }
    }
    int status = 0;
    // A child that has already ended is reaped here without a task; a SIGKILL just sent may not
    // have taken effect yet, and the task below covers that case.
    if (::waitpid(state_->pid, &status, WNOHANG) == state_->pid) {
        return;
    }
    const Executor executor = state_->pidfd.get_executor();
    if (ChildReaper::stopping(boost::asio::query(executor, boost::asio::execution::context))) {
        return;  // the runtime is going away; nothing is left to wait with
    }
    // Copied first, because state_ is moved into the task and the completion handler still needs
    // the pid for its log line.
    const pid_t pid = state_->pid;
    boost::asio::co_spawn(executor, reap_in_background(std::move(state_)), [pid](std::exception_ptr failure) {
        // A cancelled reap is not logged; other failures are logged only at debug level.
        if (failure && !is_cancellation(failure)) {
            TW_DEBUG(log::target::core, "cannot reap child pid={}: {}", pid, to_error(failure).inline_text());
        }
    });
}

pid_t ChildProcess::pid() const noexcept { return state_->pid; }
UniqueFd ChildProcess::take_stdin() noexcept { return std::move(state_->stdin_pipe); }
UniqueFd ChildProcess::take_stdout() noexcept { return std::move(state_->stdout_pipe); }
UniqueFd ChildProcess::take_stderr() noexcept { return std::move(state_->stderr_pipe); }
std::optional<int> ChildProcess::status() const noexcept { return state_->status; }

Task<int> ChildProcess::wait() { co_return co_await detail::wait_for_exit(*state_); }

Task<std::optional<int>> ChildProcess::wait_for(std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    const Executor executor = co_await asio::this_coro::executor;
    // The first to end wins, a failed wait included: || would let a failed wait sit out the limit.
    auto [order, wait_failure, status, timer_failure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, wait(), asio::deferred),
                                                         asio::co_spawn(executor, sleep_for(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // order[0] is the index of whichever operation finished first, 0 for the wait and 1 for the
    // timer; wait_for_one cancels the other.
    if (order[0] == 0) {
        if (wait_failure) {
            std::rethrow_exception(wait_failure);
        }
        co_return status;
    }
    if (timer_failure) {
        std::rethrow_exception(timer_failure);  // this task was cancelled
    }
    co_return std::nullopt;
}

Task<ChildOutput> ChildProcess::wait_with_output() {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both pipes are read concurrently, so a child that blocks writing to one pipe while the other
    // is being drained cannot stall the pair.
    UniqueFd out_pipe = take_stdout();
    UniqueFd err_pipe = take_stderr();
    ChildOutput output;
    try {
        auto [out, err] = co_await (detail::read_pipe(std::move(out_pipe), state_->keep_stdout) &&
                                    detail::read_pipe(std::move(err_pipe), state_->keep_stderr));
        output.out = std::move(out);
        output.err = std::move(err);
    } catch (const boost::asio::multiple_exceptions& both) {
        // When one side fails, || and && cancel the other and report both; the first is the cause.
        std::rethrow_exception(both.first_exception());
    }
    // The child is reaped only after both pipes reach end of file, so the status comes with the
    // complete output.
    output.status = co_await detail::wait_for_exit(*state_);
    co_return output;
}

bool ChildProcess::kill_group(int signal) const {
    if (state_->pid <= 1) {
        throw os_error(ESRCH);  // -1 and -0 would name every process and the daemon's own group
    }
    // A negative pid signals the whole group. ESRCH means no member is left and is reported as
    // false; any other error is thrown.
    if (::kill(-state_->pid, signal) == 0) {
        return true;
    }
    if (errno == ESRCH) {
        return false;
    }
    throw os_error(errno);
}

void ChildProcess::kill(int signal) const {
    // The signal goes through the pidfd, not the pid, so a pid that has been reused by another
    // process cannot be hit.
    if (::syscall(SYS_pidfd_send_signal, state_->pidfd.native_handle(), signal, nullptr, 0) != 0) {
        throw os_error(errno);
    }
}

}  // namespace tarnwick
