// The child as the kernel sees it: inside the app's namespace, with only descriptors 0-2, gone
// without a trace after shutdown; and the stop of many apps at once bounded by one kill time-out,
// not one per app.
#include <array>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>

#include "common/unique_fd.hpp"
#include "supervisor_fixture.hpp"

namespace tarnwick::process::testing {
namespace {

std::string link_of(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string status_field(pid_t pid, const std::string& field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return {};
}

TEST_F(SupervisorTest, ChildRunsInTheAppsNamespaceWithOnlyTheStandardDescriptors) {
    const ino_t home = inode_of("/proc/thread-self/ns/net");
    const ino_t target = inode_of("/var/run/netns/twns-1");
    ASSERT_NE(home, target);
    std::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    // Inheritable, like the sockets Asio opens: the child must not get it all the same.
    const UniqueFd inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_GE(inheritable.get(), 3);
    auto app = start(app_config("a", "sleep", {"30"}, kAlways), 0);
    const auto child = wait_for_children("sleep", 1);
    ASSERT_EQ(child.size(), 1u);
    const pid_t pid = child[0];

    EXPECT_EQ(inode_of(fmt::format("/proc/{}/ns/net", pid)), target);
    // sleep opens files of its own while it starts (its locale); what the daemon handed down would stay.
    const std::vector<std::string> standard{"0", "1", "2"};
    auto descriptors = descriptors_of(pid);
    for (const auto deadline = Clock::now() + 2s; descriptors != standard && Clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
        descriptors = descriptors_of(pid);
    }
    EXPECT_EQ(descriptors, standard);
    EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/0", pid)), "/dev/null");
    EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/1", pid)), link_of("/proc/self/fd/1"));
    EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/2", pid)), link_of("/proc/self/fd/2"));
    // Started with a clean signal state: SIGPIPE ignored here is not ignored there.
    EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
    for (const pid_t tid : runtime_.worker_thread_ids()) {
        EXPECT_EQ(inode_of(fmt::format("/proc/self/task/{}/ns/net", tid)), home) << "worker " << tid;
    }
    EXPECT_EQ(inode_of("/proc/thread-self/ns/net"), home);

    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    // Collected, not left a zombie.
    EXPECT_TRUE(children_of_this_process().empty());
}

// SIGKILL cannot be ignored or caught: a child that shrugs off SIGTERM and SIGINT still goes at
// once, and so does one that is stopped.
TEST_F(SupervisorTest, ChildIgnoringTermAndIntOrStoppedStillDiesAtOnce) {
    constexpr std::uint64_t kTermAndInt = (1u << (SIGTERM - 1)) | (1u << (SIGINT - 1));
    auto app = start(app_config("a", "/bin/sh", {"-c", "trap '' TERM INT; exec sleep 30"}, kAlways), 0);
    const auto child = wait_for_children("sleep", 1);
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(std::stoull(status_field(child[0], "SigIgn"), nullptr, 16), kTermAndInt);
    ASSERT_EQ(::kill(child[0], SIGTERM), 0);
    ASSERT_EQ(::kill(child[0], SIGINT), 0);
    ASSERT_EQ(::kill(child[0], SIGSTOP), 0);
    // Stopped, it has met the two sent before, and is still there.
    ASSERT_TRUE(wait_until_stopped(child[0]));
    EXPECT_EQ(live_children("sleep"), child);

    const auto started = Clock::now();
    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(log_.count("I app=a stopped by shutdown"), 1u);
    EXPECT_EQ(log_.count("W child process did not stop within timeout"), 0u);
    EXPECT_TRUE(children_of_this_process().empty());
}

constexpr int kApps = 10;

class ManyAppsTest : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        for (int slot = 2; slot <= kApps; ++slot) {
            add_namespace(fmt::format("twns-{}", slot));
        }
        for (int slot = 1; slot <= kApps; ++slot) {
            auto app = app_config(fmt::format("app{}", slot), "sleep", {"30"}, kAlways);
            app.index = static_cast<std::uint16_t>(slot);
            apps_.push_back(start(std::move(app), 0, fmt::format("twns-{}", slot)));
        }
        children_ = wait_for_children("sleep", kApps);
        ASSERT_EQ(children_.size(), static_cast<std::size_t>(kApps));
    }

    // Sends shutdown and collects the supervisors one after another, as the main task does.
    Clock::duration shut_down_all() {
        const auto started = Clock::now();
        send_shutdown();
        for (const auto& app : apps_) {
            EXPECT_EQ(join(app), TaskOutcome::Succeeded);
        }
        return Clock::now() - started;
    }

    std::vector<SupervisedApp> apps_;
    std::vector<pid_t> children_;
};

TEST_F(ManyAppsTest, StoppedChildrenAllGoAtOnce) {
    for (const pid_t pid : children_) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    for (const pid_t pid : children_) {
        ASSERT_TRUE(wait_until_stopped(pid));
    }
    const auto took = shut_down_all();
    std::cout << fmt::format("stop of {} apps with stopped children took {:.1f} ms (nproc {})\n", kApps,
                             std::chrono::duration<double, std::milli>(took).count(),
                             std::thread::hardware_concurrency());
    EXPECT_LT(took, 2s);  // far below one kill time-out
    for (int slot = 1; slot <= kApps; ++slot) {
        EXPECT_EQ(log_.count(fmt::format("I app=app{} stopped by shutdown", slot)), 1u) << slot;
    }
    EXPECT_TRUE(children_of_this_process().empty());
}

// Holds each of `tracees` at its exit for `hold` once SIGKILL has reached it, so its end comes too
// late for the supervisor: a ptrace exit stop keeps even a killed process from ending. Runs in a
// forked process (the tracer cannot be the children's parent, whose waits would see the stops) and
// uses system calls only. Writes one byte to `ready` once every tracee is held on to.
[[noreturn]] void hold_at_exit(const std::vector<pid_t>& tracees, std::chrono::seconds hold, int ready) {
    for (const pid_t pid : tracees) {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) != 0) {
            ::_exit(1);
        }
    }
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) {
        ::_exit(2);
    }
    std::size_t held = 0;
    timespec first_stop{};
    while (held < tracees.size()) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, __WALL);
        if (pid < 0) {
            ::_exit(3);
        }
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            if (held++ == 0) {
                ::clock_gettime(CLOCK_MONOTONIC, &first_stop);
            }
        } else if (WIFSTOPPED(status)) {
            ::ptrace(PTRACE_CONT, pid, nullptr, WSTOPSIG(status));
        }
    }
    timespec until = first_stop;
    until.tv_sec += hold.count();
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    for (const pid_t pid : tracees) {
        ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
    }
    ::_exit(0);
}

// Each supervisor gives up on its child after 5 s, and they all wait at the same time: the whole
// stop takes about 5 s, not 5 s per app. The children end later and are still collected.
TEST_F(ManyAppsTest, ChildrenOutlivingTheKillDelayTheStopOnceNotPerApp) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        hold_at_exit(children_, 7s, ready[1]);
    }
    ::close(ready[1]);
    pollfd wait_ready{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait_ready, 1, 10000), 1);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the tracer could not attach";
    ::close(ready[0]);

    const auto took = shut_down_all();
    std::cout << fmt::format("stop of {} apps whose children outlive the kill took {:.2f} s (nproc {})\n", kApps,
                             std::chrono::duration<double>(took).count(), std::thread::hardware_concurrency());
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 6500ms);
    EXPECT_EQ(log_.count("W child process did not stop within timeout"), static_cast<std::size_t>(kApps));
    for (int slot = 1; slot <= kApps; ++slot) {
        EXPECT_EQ(log_.count(fmt::format("I app=app{} stopped by shutdown", slot)), 1u) << slot;
    }

    int status = 0;
    ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
    EXPECT_EQ(status, 0);
    // Left behind by their supervisors, the children are reaped in the background once they end.
    EXPECT_TRUE(wait_for_no_children(5s));
}

}  // namespace
}  // namespace tarnwick::process::testing
