#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "async/task_types.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick {

enum class StdinMode { Inherit, Null, Pipe };
// Discard: a pipe that wait_with_output() drains and throws away.
enum class OutputMode { Inherit, Null, Pipe, Discard };

// A network namespace to start a child in: a path such as /run/netns/NAME, or an open descriptor
// that stays the caller's.
struct NetnsPath {
    std::string path;
};
struct NetnsFd {
    int fd = -1;
};
using NetworkNamespace = std::variant<NetnsPath, NetnsFd>;

struct SpawnOptions {
    // Searched on PATH when it holds no slash. Never run through a shell, and a file without a
    // "#!" line is refused rather than handed to /bin/sh.
    std::string program;
    // The arguments after argv[0]; argv[0] is `program`.
    std::vector<std::string> args;
    StdinMode stdin_mode = StdinMode::Inherit;
    OutputMode stdout_mode = OutputMode::Inherit;
    OutputMode stderr_mode = OutputMode::Inherit;
    // Only the network namespace is switched, and only for the child.
    std::optional<NetworkNamespace> network_namespace;
    // The child leads a new process group named by its own id, so whatever it starts can be
    // signalled with it (ChildProcess::kill_group).
    bool own_process_group = false;
    // Dropping the handle before the child was reaped kills the child first, with its whole group
    // when it leads one: a caller that stops waiting (a time limit, a cancellation, a failed step)
    // leaves nothing of the run behind.
    bool kill_on_drop = false;
};

// Which step of spawn_child failed; the chain is the operating system's error alone, so callers
// put their own context in front.
enum class SpawnStage { OpenNamespace, EnterNamespace, Start };

class SpawnError : public Error {
public:
    SpawnError(SpawnStage stage, Error cause) : Error(cause.chain()), stage_(stage) {}
    SpawnStage stage() const noexcept { return stage_; }

private:
    SpawnStage stage_;
};

struct ChildOutput {
    int status = 0;   // raw wait status
    std::string out;  // empty unless standard output was OutputMode::Pipe
    std::string err;  // empty unless standard error was OutputMode::Pipe
};

namespace detail {
struct ChildState;
}

// A started child. Dropping the handle does not wait for it, and kills it only when it was started
// with kill_on_drop: a child still running is then reaped in the background when it ends, so none
// is left a zombie.
class ChildProcess {
public:
    explicit ChildProcess(std::unique_ptr<detail::ChildState> state) noexcept;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    pid_t pid() const noexcept;

    // The parent's ends of the pipes asked for; each can be taken once.
    UniqueFd take_stdin() noexcept;
    UniqueFd take_stdout() noexcept;
    UniqueFd take_stderr() noexcept;

    // Waits until the child ends, reaps it and returns the raw wait status (as from waitpid). Once
    // reaped, returns the same status at once. Fails with the operating system's error; cancelling
    // the wait leaves the child to be waited for again.
    Task<int> wait();
    // As wait(), but gives up after `limit` and returns nothing.
    Task<std::optional<int>> wait_for(std::chrono::steady_clock::duration limit);
    // Reads every pipe still held here to its end, then waits.
    Task<ChildOutput> wait_with_output();

    // Sends `signal` through the child's pidfd, so it can never reach a recycled process id.
    // Fails with the operating system's error, e.g. when the child was already reaped.
    void kill(int signal = SIGKILL) const;

    // Sends `signal` to every process of the group the child leads (SpawnOptions::
    // own_process_group), the child included while it is still in it. The group's id cannot name
    // anyone else: the kernel keeps an id taken while its process or any member of its group is
    // left, and until it is reaped the child is such a process. False when nothing of the group
    // was left; any other failure throws the operating system's error.
    bool kill_group(int signal = SIGKILL) const;

    // The raw wait status once the child has been reaped.
    std::optional<int> status() const noexcept;

private:
    std::unique_ptr<detail::ChildState> state_;
};

// Starts a child with the daemon's environment and working directory. It gets descriptors 0-2 only
// (Asio opens its sockets without close-on-exec), an empty signal mask and every signal at its
// default disposition. With a network namespace, the child is started by a short-lived thread that
// enters it, so no thread of the runtime ever changes namespace. Throws SpawnError.
ChildProcess spawn_child(const Executor& executor, const SpawnOptions& options);

// Reads `fd` until end of file.
Task<std::string> read_to_end(UniqueFd fd);
// Writes all of `data` to `fd`, then closes it. Fails with the operating system's error (EPIPE when
// the reader has gone).
Task<void> write_all_and_close(UniqueFd fd, std::string_view data);

// A raw wait status that means a normal exit with code 0.
inline bool exit_success(int status) noexcept { return status == 0; }

}  // namespace tarnwick
