/*
 * Tests of spawn_child and its child handle against the real system, inspecting children through
 * /proc. They cover arguments passed without a shell, start failures with their stage and system
 * error text, and the descriptors and standard-stream modes a child gets. They also cover a
 * cleared signal mask and dispositions, waiting, timed waiting and killing, own process groups,
 * kill_on_drop, reaping of dropped handles, a broken stdin pipe, and a runtime ending while
 * children are pending. The fixture ignores SIGPIPE once for the suite and gives each test a
 * four-worker runtime.
 */
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "async/subprocess.hpp"
#include "async/task.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the target of a link such as /proc/PID/fd/N, or an empty string when it cannot be read
// (for example when the process has gone).
std::string link_of(const std::string& path) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// Each entry name under /proc/PID/fd is a descriptor number; sorting lets the result be compared
// with {0, 1, 2}.
std::vector<int> open_descriptors(pid_t pid) {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The "SigBlk:"/"SigIgn:" masks of a process, as hexadecimal text.
std::string status_field(pid_t pid, const std::string& field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        // An rfind at position 0 is a prefix test. The value starts at the first character after
        // the colon that is not a space or tab.
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return {};
}

// True when the process has no child at all, zombie or running.
bool has_no_children() {
    siginfo_t info{};
    // WNOHANG keeps the call from blocking and WNOWAIT leaves any zombie in place for the reaper
    // under test. Only a failure with ECHILD means there is no child at all.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

fs::path write_file_with_mode(const testing::TempDir& dir, const std::string& name, const std::string& text,
                              fs::perms perms) {
    // The permissions are set after the write, so owner_read leaves a file that exists but cannot
    // be executed.
    const auto file = dir / name;
    testing::write_file(file, text);
    fs::permissions(file, perms);
    return file;
}

// Outside the coroutines: g++ 12 miscompiles braced lists and aggregate temporaries inside them.
SpawnOptions long_sleeper() { return {.program = "sleep", .args = {"30"}}; }
// Builds a shell command that ends with the given exit code, for example "exit 3" for 3.
SpawnOptions exit_with(int code) { return {.program = "sh", .args = {"-c", fmt::format("exit {}", code)}}; }

class SubprocessTest : public ::testing::Test {
protected:
    // Ignores SIGPIPE, as the daemon does, so a write to a pipe whose reader has gone fails
    // instead of killing the test process.
    static void SetUpTestSuite() { ignore_sigpipe(); }
    Runtime runtime{4};
};

TEST_F(SubprocessTest, RunsProgramWithArgumentsVerbatimAndCollectsOutput) {
    // printf repeats its format for each argument. Spaces, the empty string, $(id), ;, * and the
    // backslash each come back inside their own brackets unchanged, so no shell ever sees them.
    auto child = spawn_child(runtime.executor(), {.program = "printf",
                                                  .args = {"[%s]", "a b", "", "$(id)", ";", "*", "\\n"},
                                                  .stdout_mode = OutputMode::Pipe,
                                                  .stderr_mode = OutputMode::Pipe});
    const auto output = runtime.block_on(child.wait_with_output());
    EXPECT_EQ(output.out, "[a b][][$(id)][;][*][\\n]");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.status, 0);

    // Stdout is discarded and stderr piped. The script exits 3, which shows up through
    // WEXITSTATUS.
    auto failing = spawn_child(runtime.executor(), {.program = "/bin/sh",
                                                    .args = {"-c", "printf out; printf err >&2; exit 3"},
                                                    .stdout_mode = OutputMode::Discard,
                                                    .stderr_mode = OutputMode::Pipe});
    const auto failed = runtime.block_on(failing.wait_with_output());
    EXPECT_EQ(failed.out, "");  // read and thrown away
    EXPECT_EQ(failed.err, "err");
    ASSERT_TRUE(WIFEXITED(failed.status));
    EXPECT_EQ(WEXITSTATUS(failed.status), 3);
}

TEST_F(SubprocessTest, StartFailuresCarryTheSystemError) {
    testing::TempDir dir;
    const auto no_shebang = write_file_with_mode(dir, "no-shebang", "echo hi\n", fs::perms::owner_all);
    const auto not_executable = write_file_with_mode(dir, "plain", "#!/bin/sh\n", fs::perms::owner_read);
    struct Case {
        SpawnOptions options;
        SpawnStage stage;
        std::string text;
    };
    // Each of these is expected to fail while starting, so no process runs. An argument with an
    // embedded NUL cannot be passed to exec and is expected to be refused with EINVAL.
    const Case cases[] = {
        {{.program = "tarnwick-no-such-tool"}, SpawnStage::Start, "No such file or directory (os error 2)"},
        // execvp would hand this to /bin/sh; it must not run at all.
        {{.program = no_shebang.string()}, SpawnStage::Start, "Exec format error (os error 8)"},
        {{.program = not_executable.string()}, SpawnStage::Start, "Permission denied (os error 13)"},
        {{.program = "printf", .args = {std::string("a\0b", 3)}}, SpawnStage::Start, "Invalid argument (os error 22)"},
        {{.program = "true", .network_namespace = NetnsPath{"/run/netns/tarnwick-missing"}},
         SpawnStage::OpenNamespace,
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.program);
        try {
            spawn_child(runtime.executor(), c.options);
            FAIL() << "started";
        } catch (const SpawnError& error) {
            EXPECT_EQ(error.stage(), c.stage);
            EXPECT_EQ(error.chain(), std::vector<std::string>{c.text});
        }
    }
    // A descriptor that is not a namespace is refused by setns, and nothing starts.
    UniqueFd not_a_namespace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    try {
        // The descriptor opens fine, so this failure belongs to the EnterNamespace stage, not
        // OpenNamespace.
        spawn_child(runtime.executor(), {.program = "true", .network_namespace = NetnsFd{not_a_namespace.get()}});
        FAIL() << "started";
    } catch (const SpawnError& error) {
        EXPECT_EQ(error.stage(), SpawnStage::EnterNamespace);
        EXPECT_EQ(error.inline_text(), "Invalid argument (os error 22)");
    }
    // None of the failed starts left a child behind, running or zombie.
    EXPECT_TRUE(has_no_children());
}

TEST_F(SubprocessTest, ChildGetsOnlyStandardDescriptorsInTheAskedModes) {
    // Descriptors the daemon holds without close-on-exec, as Asio opens its sockets.
    boost::asio::ip::tcp::acceptor acceptor(runtime.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Together with the acceptor, the socket and pipe are descriptors without close-on-exec; a
    // child that received anything beyond 0, 1 and 2 would show them.
    UniqueFd raw_socket(::socket(AF_INET, SOCK_DGRAM, 0));
    int leaky_pipe[2];
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    UniqueFd leaky_read(leaky_pipe[0]);
    UniqueFd leaky_write(leaky_pipe[1]);
    // Confirms the Asio acceptor really lacks FD_CLOEXEC, so the case tests closing descriptors
    // and not the flag.
    ASSERT_EQ(::fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC, 0);

    struct Case {
        StdinMode in;
        OutputMode out;
        OutputMode err;
        std::string links[3];  // "pipe", "/dev/null" or "inherit"
    };
    // Discard still shows up as a pipe in the child, because its output is read and dropped on
    // this side.
    const Case cases[] = {
        {StdinMode::Inherit, OutputMode::Inherit, OutputMode::Inherit, {"inherit", "inherit", "inherit"}},
        {StdinMode::Null, OutputMode::Null, OutputMode::Null, {"/dev/null", "/dev/null", "/dev/null"}},
        {StdinMode::Pipe, OutputMode::Pipe, OutputMode::Discard, {"pipe", "pipe", "pipe"}},
        {StdinMode::Inherit, OutputMode::Null, OutputMode::Pipe, {"inherit", "/dev/null", "pipe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.links[0] << " " << c.links[1] << " " << c.links[2]);
        auto child = spawn_child(
            runtime.executor(),
            {.program = "sleep", .args = {"10"}, .stdin_mode = c.in, .stdout_mode = c.out, .stderr_mode = c.err});
        // posix_spawn returns after the exec, but the tool may still hold a file of its own start-up
        // (locale data) open for a moment; an inherited descriptor would stay.
        std::vector<int> fds = open_descriptors(child.pid());
        // Retries up to 100 times at 10 ms, about a second, for a short-lived start-up file to
        // close.
        for (int tries = 0; fds.size() > 3 && tries < 100; ++tries) {
            std::this_thread::sleep_for(10ms);
            fds = open_descriptors(child.pid());
        }
        EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
        for (int fd = 0; fd < 3; ++fd) {
            const std::string link = link_of(fmt::format("/proc/{}/fd/{}", child.pid(), fd));
            // An inherited stream points at the same file as the test process's own descriptor.
            if (c.links[fd] == "inherit") {
                EXPECT_EQ(link, link_of(fmt::format("/proc/self/fd/{}", fd))) << "fd " << fd;
            } else if (c.links[fd] == "pipe") {
                EXPECT_EQ(link.rfind("pipe:", 0), 0u) << "fd " << fd << " " << link;
            } else {
                EXPECT_EQ(link, c.links[fd]) << "fd " << fd;
            }
        }
        // The child is killed and reaped before the next case starts another.
        child.kill();
        runtime.block_on(child.wait());
    }
}

TEST_F(SubprocessTest, ChildStartsWithDefaultSignalMaskAndDispositions) {
    // The daemon ignores SIGPIPE; the spawning thread blocks a few signals.
    EXPECT_NE(std::stoull(status_field(::getpid(), "SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigset_t previous;
    // The mask change applies to this thread only and surrounds just the spawn; it is restored
    // right after.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    auto child = spawn_child(runtime.executor(), {.program = "sleep", .args = {"10"}});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Sixteen hexadecimal zeros: nothing is blocked or ignored in the child, whatever the parent's
    // thread had.
    EXPECT_EQ(status_field(child.pid(), "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(child.pid(), "SigIgn"), "0000000000000000");
    child.kill(SIGTERM);  // default action: ends it
    const int status = runtime.block_on(child.wait());
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(SubprocessTest, WaitKillAndTimedWait) {
    auto child = spawn_child(runtime.executor(), {.program = "sleep", .args = {"10"}});
    // sleep 10 is still running after 50 ms, so wait_for gives an empty result and status() stays
    // empty too.
    EXPECT_EQ(runtime.block_on(child.wait_for(50ms)), std::nullopt);
    EXPECT_EQ(child.status(), std::nullopt);
    child.kill(SIGKILL);
    const auto status = runtime.block_on(child.wait_for(5s));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    // A second wait returns the stored status of the already reaped child.
    EXPECT_EQ(runtime.block_on(child.wait()), *status);  // reaped once, answered again
    try {
        // After reaping, kill throws with the system error ESRCH.
        child.kill(SIGKILL);
        FAIL() << "signal reached a reaped child";
    } catch (const Error& error) {
        EXPECT_EQ(error.inline_text(), "No such process (os error 3)");
    }
}

// The process group in field 5 of /proc/PID/stat; 0 when the process is gone.
pid_t process_group_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'; the + 2 skips the ") " that follows it.
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    // After the name come the state, the parent pid and the process group, in that order.
    rest >> state >> parent >> group;
    return state == 'Z' ? 0 : group;
}

// Live (not zombie) processes of the group `group`.
std::size_t live_members_of(pid_t group) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names under /proc are processes; every one is read to find the members of
        // the group.
        if (std::all_of(name.begin(), name.end(), ::isdigit) && process_group_of(std::stoi(name)) == group) {
            ++count;
        }
    }
    return count;
}
// A child started as the leader of a group of its own takes what it started in the background
// along on a group kill; by default a child stays in the daemon's group.
TEST_F(SubprocessTest, GroupKillReachesWhatTheChildStartedInItsOwnGroup) {
    auto plain = spawn_child(runtime.executor(), long_sleeper());
    EXPECT_EQ(process_group_of(plain.pid()), ::getpgrp());
    plain.kill(SIGKILL);
    runtime.block_on(plain.wait());

    // sh starts sleep 1001 in the background and then replaces itself with sleep 1003. The group
    // then holds the leader and the background sleep: 2 live members.
    SpawnOptions options{.program = "sh", .args = {"-c", "sleep 1001 & exec sleep 1003"}};
    options.own_process_group = true;
    auto leader = spawn_child(runtime.executor(), options);
    EXPECT_EQ(process_group_of(leader.pid()), leader.pid());
    // eventually waits, because the background sleep may not have started yet.
    ASSERT_TRUE(eventually([&] { return live_members_of(leader.pid()) == 2; }));
    EXPECT_TRUE(leader.kill_group(SIGKILL));
    const int status = runtime.block_on(leader.wait());
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The background sleep went too, although it was no child of ours.
    EXPECT_TRUE(eventually([&] { return live_members_of(leader.pid()) == 0; }));
}

// Dropped before it ended, a child started with kill_on_drop goes with its handle, with its whole
// group when it leads one, and is still reaped.
TEST_F(SubprocessTest, KillOnDropTakesTheChildAndItsGroupAlong) {
    SpawnOptions alone = long_sleeper();
    alone.kill_on_drop = true;
    // The handle is a temporary and is dropped at the end of this statement.
    pid_t pid = spawn_child(runtime.executor(), alone).pid();
    // kill(pid, 0) fails with ESRCH only once the process is gone and reaped, since a zombie still
    // answers. So this shows both the kill and the reaping.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "still there";

    SpawnOptions leader{.program = "sh", .args = {"-c", "sleep 1001 & exec sleep 1003"}};
    leader.own_process_group = true;
    leader.kill_on_drop = true;
    {
        const auto child = spawn_child(runtime.executor(), leader);
        pid = child.pid();
        // The handle is dropped at the closing brace below while both group members are alive.
        ASSERT_TRUE(eventually([&] { return live_members_of(pid) == 2; }));
    }
    EXPECT_TRUE(eventually([&] { return live_members_of(pid) == 0; }));
    EXPECT_TRUE(eventually(has_no_children));
}

TEST_F(SubprocessTest, EveryChildIsReapedAlsoWhenItsHandleIsDropped) {
    std::vector<JoinHandle> runs;
    for (int i = 0; i < 200; ++i) {
        // 200 tasks each run sh with exit code n % 4 and check that the code comes back through
        // wait.
        runs.push_back(spawn_task(runtime.executor(), "run", [](int n) -> Task<void> {
            const Executor executor = co_await boost::asio::this_coro::executor;
            const SpawnOptions options = exit_with(n % 4);
            auto child = spawn_child(executor, options);
            const int status = co_await child.wait();
            EXPECT_EQ(WEXITSTATUS(status), n % 4);
        }(i)));
    }
    for (auto& run : runs) {
        EXPECT_EQ(runtime.block_on(run.join()), TaskOutcome::Succeeded);
    }
    EXPECT_TRUE(has_no_children());

    // 20 handles are dropped at once without kill_on_drop. Their sleep 0.1 children are still
    // running right after, and must all be reaped within 10 s.
    for (int i = 0; i < 20; ++i) {
        auto dropped = spawn_child(runtime.executor(), {.program = "sleep", .args = {"0.1"}});
    }
    EXPECT_FALSE(has_no_children());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!has_no_children() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(has_no_children());
}

TEST_F(SubprocessTest, WritingToAToolThatLeftFailsWithBrokenPipe) {
    auto child = spawn_child(runtime.executor(), {.program = "true", .stdin_mode = StdinMode::Pipe});
    // true ends at once; after it is reaped, the stdin pipe has no reader left.
    runtime.block_on(child.wait());
    const std::string script(1 << 20, 'x');
    try {
        // With SIGPIPE ignored by the suite, the write fails with EPIPE instead of killing the
        // test.
        runtime.block_on(write_all_and_close(child.take_stdin(), script));
        FAIL() << "write succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.inline_text(), "Broken pipe (os error 32)");
    }
}

// The runtime goes away while tasks still wait for children and while dropped children are still
// being reaped: their frames are destroyed at shutdown without starting anything new.
TEST(SubprocessShutdownTest, RuntimeEndsWhileChildrenAreStillAwaited) {
    // Collects the pids of the four awaited children and the four dropped ones, guarded by mutex
    // because the tasks add theirs from worker threads.
    std::vector<pid_t> left;
    std::mutex mutex;
    std::condition_variable spawned;
    {
        Runtime runtime(2);
        for (int i = 0; i < 4; ++i) {
            // Each task starts a 30 s sleeper and stays suspended in child.wait() when the runtime
            // ends.
            spawn_task(runtime.executor(), "waiter",
                       [](std::mutex& m, std::condition_variable& cv, std::vector<pid_t>& pids) -> Task<void> {
                           const Executor executor = co_await boost::asio::this_coro::executor;
                           const SpawnOptions options = long_sleeper();
                           auto child = spawn_child(executor, options);
                           {
                               std::lock_guard lock(m);
                               pids.push_back(child.pid());
                           }
                           cv.notify_all();
                           co_await child.wait();
                       }(mutex, spawned, left));
            const SpawnOptions options = long_sleeper();
            // This handle is dropped at the end of the iteration, without kill_on_drop.
            auto dropped = spawn_child(runtime.executor(), options);
            std::lock_guard lock(mutex);
            left.push_back(dropped.pid());
        }
        std::unique_lock lock(mutex);
        // Waits until all 8 pids are in, four from the dropped handles and four pushed by the
        // tasks, before the runtime ends.
        ASSERT_TRUE(spawned.wait_for(lock, 10s, [&] { return left.size() == 8; }));
    }
    ASSERT_EQ(left.size(), 8u);
    for (const pid_t pid : left) {
        // kill succeeds, so each child was not yet reaped after both its handle and the runtime
        // ended. It is reaped here instead.
        EXPECT_EQ(::kill(pid, SIGKILL), 0);  // not killed by the handle's end
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
}  // namespace tarnwick
