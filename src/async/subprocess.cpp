/*
 * Starts child processes with posix_spawnp and wraps each in a ChildProcess. spawn_child checks
 * the words, turns the three stream modes into file actions (each pipe leaves one end with the
 * parent and one to be duplicated onto 0-2 in the child), adds clean signal attributes, and starts
 * the child directly or from a thread inside a network namespace. It then opens a pidfd and hands
 * the pid, pidfd and the parent's pipe ends to a ChildState. A failure to open the pidfd or build
 * the state kills and reaps the child before SpawnError is thrown.
 */
#include "async/subprocess.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "async/async_error.hpp"
#include "async/child_process_reaper.hpp"
#include "async/child_state.hpp"

// Handed to posix_spawnp so the child gets the daemon's environment.
extern char** environ;

namespace tarnwick {
namespace {

// The actions run in the child in the order added; these calls report errors by return value
// rather than errno, and check() turns that number into SpawnError.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void open_null(int fd, int flags) {
        check(::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0));
    }
    void dup_onto(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
    void close_from(int lowest) { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest)); }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    static void check(int rc) {
        if (rc != 0) {
            throw SpawnError(SpawnStage::Start, os_error(rc));
        }
    }
    posix_spawn_file_actions_t actions_;
};

// Empty signal mask and every signal at its default action: the daemon ignores SIGPIPE and a
// worker may block signals, and neither must leak into a tool. Optionally a process group of its own.
class CleanSignalAttributes {
public:
    explicit CleanSignalAttributes(bool own_process_group) {
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        // Every bit set, not sigfillset(): glibc leaves its two internal signals out of that and
        // its posix_spawn then sets them to SIG_IGN in the child, which the exec keeps.
        sigset_t all;
        std::memset(&all, 0xFF, sizeof all);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_process_group) {
            ::posix_spawnattr_setpgroup(&attr_, 0);  // 0: a new group named by the child's own id
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        ::posix_spawnattr_setflags(&attr_, flags);
    }
    ~CleanSignalAttributes() { ::posix_spawnattr_destroy(&attr_); }
    CleanSignalAttributes(const CleanSignalAttributes&) = delete;
    CleanSignalAttributes& operator=(const CleanSignalAttributes&) = delete;
    const posix_spawnattr_t* get() const noexcept { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Keeps a pipe end above 2, so that putting another end onto 0-2 never meets itself.
void lift_above_standard(UniqueFd& fd) {
    if (fd.get() > 2) {
        return;
    }
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and keeps close-on-exec; reset()
    // closes the old one. E.g. with 0 closed, pipe2 may return 0 and 4, and the read end 0 moves
    // to 5.
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        throw SpawnError(SpawnStage::Start, os_error(errno));
    }
    fd.reset(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    // Both ends are close-on-exec, so the child keeps only the copies the dup2 actions place on
    // 0-2.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw SpawnError(SpawnStage::Start, os_error(errno));
    }
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    lift_above_standard(pipe.read);
    lift_above_standard(pipe.write);
    return pipe;
}

// The parent's end of an output stream, when the mode asks for a pipe.
UniqueFd plan_output(FileActions& actions, OutputMode mode, int target, std::vector<UniqueFd>& child_ends) {
    switch (mode) {
        case OutputMode::Inherit: return {};
        case OutputMode::Null: actions.open_null(target, O_WRONLY); return {};
        case OutputMode::Pipe:
        // Pipe and Discard are set up alike; they differ only in whether spawn_child asks for the
        // bytes to be kept.
        case OutputMode::Discard: {
            Pipe pipe = make_pipe();
            actions.dup_onto(pipe.write.get(), target);
            child_ends.push_back(std::move(pipe.write));
            return std::move(pipe.read);
        }
    }
    return {};
}

// Mirror of plan_output: the child reads the pipe's read end on 0 and the parent keeps the write
// end.
UniqueFd plan_input(FileActions& actions, StdinMode mode, std::vector<UniqueFd>& child_ends) {
    switch (mode) {
        case StdinMode::Inherit: return {};
        case StdinMode::Null: actions.open_null(0, O_RDONLY); return {};
        case StdinMode::Pipe: {
            Pipe pipe = make_pipe();
            actions.dup_onto(pipe.read.get(), 0);
            child_ends.push_back(std::move(pipe.read));
            return std::move(pipe.write);
        }
    }
    return {};
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Holds references only, so it must not outlive the locals of spawn_child it points at.
struct Invocation {
    const std::string& program;
    char* const* argv;
    const FileActions& actions;
    const CleanSignalAttributes& attributes;
};

pid_t start(const Invocation& call) {
    pid_t pid = -1;
    // posix_spawnp searches PATH for a program without a slash and returns an error number instead
    // of setting errno.
    const int rc =
        ::posix_spawnp(&pid, call.program.c_str(), call.actions.get(), call.attributes.get(), call.argv, environ);
    if (rc != 0) {
        throw SpawnError(SpawnStage::Start, os_error(rc));
    }
    return pid;
}

// setns() changes the calling thread only, so a thread of its own enters the namespace, starts the
// child and ends; the runtime's threads stay where they are.
pid_t start_in_namespace(const NetworkNamespace& target, const Invocation& call) {
    // Holds a namespace opened from a path until the start thread has been joined; a NetnsFd is
    // used as is and left open for its owner.
    UniqueFd opened;
    int namespace_fd = -1;
    if (const auto* path = std::get_if<NetnsPath>(&target)) {
        if (has_nul(path->path)) {
            throw SpawnError(SpawnStage::OpenNamespace, os_error(EINVAL));
        }
        opened.reset(::open(path->path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!opened) {
            throw SpawnError(SpawnStage::OpenNamespace, os_error(errno));
        }
        namespace_fd = opened.get();
    } else {
        namespace_fd = std::get<NetnsFd>(target).fd;
    }

    // The thread cannot throw into this one, so its outcome comes back through failure and pid,
    // read only after join().
    std::optional<SpawnError> failure;
    pid_t pid = -1;
    try {
        std::thread starter([&] {
            if (::setns(namespace_fd, CLONE_NEWNET) != 0) {
                failure.emplace(SpawnStage::EnterNamespace, os_error(errno));
                return;
            }
            try {
                pid = start(call);
            } catch (const SpawnError& error) {
                failure = error;
            }
        });
        starter.join();
    } catch (const std::system_error&) {
        // Creating the thread can fail with std::system_error, which is reported as
        // EnterNamespace.
        throw SpawnError(SpawnStage::EnterNamespace, to_error(std::current_exception()));
    }
    if (failure) {
        throw *failure;
    }
    return pid;
}

UniqueFd open_pidfd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // errno is saved first, since kill() and waitpid() may overwrite it.
        const int error = errno;
        // Without a pidfd the child cannot be watched: take it down rather than leave it behind.
        ::kill(pid, SIGKILL);
        // Reaps the killed child, retrying when a signal interrupts waitpid.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw SpawnError(SpawnStage::Start, os_error(error));
    }
    return UniqueFd(fd);
}

}  // namespace

ChildProcess spawn_child(const Executor& executor, const SpawnOptions& options) {
    if (has_nul(options.program) || std::any_of(options.args.begin(), options.args.end(), has_nul)) {
        throw SpawnError(SpawnStage::Start, os_error(EINVAL));  // c_str() would cut the word short
    }
    ChildReaper::attach(boost::asio::query(executor, boost::asio::execution::context));

    FileActions actions;
    std::vector<UniqueFd> child_ends;  // closed here once the child has its copies
    // stdin is planned before stdout and stderr, and close_from(3) is added last: actions run in
    // order, so every dup2 reads its pipe end above 2 before that end is closed.
    UniqueFd stdin_pipe = plan_input(actions, options.stdin_mode, child_ends);
    UniqueFd stdout_pipe = plan_output(actions, options.stdout_mode, 1, child_ends);
    UniqueFd stderr_pipe = plan_output(actions, options.stderr_mode, 2, child_ends);
    actions.close_from(3);
    const CleanSignalAttributes attributes(options.own_process_group);

    // words owns copies of the strings, since argv needs non-const char* pointing into them; both
    // must live until the child has started.
    std::vector<std::string> words;
    words.reserve(options.args.size() + 1);
    words.push_back(options.program);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const Invocation call{options.program, argv.data(), actions, attributes};
    const pid_t pid = options.network_namespace ? start_in_namespace(*options.network_namespace, call) : start(call);
    // Closes the parent's copies of the child's ends, without which the parent's read end would
    // not see end of file when the child exits.
    child_ends.clear();

    std::unique_ptr<detail::ChildState> state;
    try {
        state = std::make_unique<detail::ChildState>(executor, pid, open_pidfd(pid));
    } catch (const SpawnError&) {
        // open_pidfd has already killed and reaped the child, so its SpawnError goes on unchanged.
        throw;
    } catch (...) {
        // Any other failure, such as allocating the state, kills and reaps the child here before
        // it is reported as Start.
        const Error cause = to_error(std::current_exception());
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw SpawnError(SpawnStage::Start, cause);
    }
    state->stdin_pipe = std::move(stdin_pipe);
    state->stdout_pipe = std::move(stdout_pipe);
    state->stderr_pipe = std::move(stderr_pipe);
    // Only Pipe keeps the output; Discard output is read and dropped.
    state->keep_stdout = options.stdout_mode == OutputMode::Pipe;
    state->keep_stderr = options.stderr_mode == OutputMode::Pipe;
    state->leads_group = options.own_process_group;
    state->kill_on_drop = options.kill_on_drop;
    return ChildProcess(std::move(state));
}

}  // namespace tarnwick
