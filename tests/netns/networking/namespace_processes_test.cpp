// The processes left in a namespace by a run that ended without clean-up are killed, and nothing
// outside that namespace is touched.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "async/subprocess.hpp"
#include "netlink_test_support.hpp"
#include "networking/kill_namespace_processes.hpp"
#include "networking/namespace_network.hpp"
#include "networking/namespace_processes.hpp"

namespace tarnwick::networking {
namespace {

using namespace tarnwick::networking::testing;
using namespace std::chrono_literals;

// The child's handle and the pids it reported, split by the "in" or "out" tag before each one.
struct Started {
    ChildProcess child;
    std::vector<pid_t> inside;
    std::vector<pid_t> outside;
};

// Runs `script` under sh, which prints one line "in PID" or "out PID" for each process it starts,
// and itself, from where that process runs.
Started start_script(boost::asio::io_context& io, const std::string& script, std::size_t lines_expected, bool own_group,
                     std::optional<std::string> netns) {
    // stdout is a pipe so the pid lines can be read. own_process_group decides whether the child
    // leads its own group, which the tests use to tell a group kill from a namespace kill.
    SpawnOptions options{.program = "sh",
                         .args = {"-c", script},
                         .stdin_mode = StdinMode::Null,
                         .stdout_mode = OutputMode::Pipe,
                         .own_process_group = own_group};
    // Without a path the child runs in the test's own namespace.
    if (netns) {
        options.network_namespace = NetnsPath{*netns};
    }
    Started started{spawn_child(io.get_executor(), options), {}, {}};
    const UniqueFd out = started.child.take_stdout();
    std::string text;
    // Reads until lines_expected newlines have arrived. Each poll waits at most 30 s, and a
    // timeout or EOF records a failure and keeps the lines read so far.
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines_expected) {
        pollfd ready{.fd = out.get(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 30'000) != 1) {
            ADD_FAILURE() << "no pid lines from: " << script << "\nso far: " << text;
            break;
        }
        char buffer[256];
        const auto got = ::read(out.get(), buffer, sizeof buffer);
        if (got <= 0) {
            ADD_FAILURE() << "script ended early: " << script;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // The number after the first space is the pid, and the tag picks the vector. For example "out
    // 4242" adds 4242 to outside.
    for (const auto& line : lines(text)) {
        const auto pid = static_cast<pid_t>(std::stol(line.substr(line.find(' ') + 1)));
        (line.starts_with("in ") ? started.inside : started.outside).push_back(pid);
    }
    return started;
}

// Running, not a zombie.
bool alive(pid_t pid) {
    std::string text;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;  // reaped while being read: libstdc++ throws for the read's ESRCH
    }
    // The state letter sits two characters after the last ')', since the command name may itself
    // contain ')' or spaces. In "123 (sleep) S" the ')' is at index 10, so the state 'S' is at
    // index 12. An empty read finds no ')' and gives false.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits for the child and returns the signal that ended it, or 0 if it exited.
int killed_by(boost::asio::io_context& io, ChildProcess& child) {
    const int status = run_coroutine(io, child.wait());
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Kills the child's whole group and reaps the child, clearing the controls that were meant to
// survive.
void end_group(boost::asio::io_context& io, ChildProcess& child) {
    child.kill_group(SIGKILL);
    run_coroutine(io, child.wait());
}

std::size_t inside_count(const std::string& namespace_name) {
    // Counts the processes scan_processes marks as inside the namespace whose id is read from the
    // named path.
    const auto wanted = namespace_id(named_namespace_path(namespace_name));
    std::size_t count = 0;
    for (const auto& process : scan_processes(wanted)) {
        count += process.inside ? 1 : 0;
    }
    return count;
}

TEST(NamespaceProcesses, KillsEveryProcessInsideAndNothingOutside) {
    boost::asio::io_context io;
    const auto netns = NamedNamespace::create("twns-7");
    const std::string path = netns.path().string();

    // A group wholly inside, as an app with a child of its own.
    auto app_group =
        start_script(io, "sleep 9001 & echo in $!; sleep 9002 & echo in $!; echo in $$; wait", 3, true, path);
    // Inside, but in this test's own group, which a group kill must not reach.
    auto loner = start_script(io, "echo in $$; exec sleep 9003", 1, false, path);
    // The controls: a group outside, and one whose member alone entered the namespace.
    auto outside = start_script(io, "sleep 9004 & echo out $!; echo out $$; wait", 2, true, std::nullopt);
    auto mixed = start_script(
        io,
        "nsenter --net=" + path + " sh -c 'echo in $$; exec sleep 9005' & sleep 9006 & echo out $!; echo out $$; wait",
        3, true, std::nullopt);
    ASSERT_EQ(app_group.inside.size(), 3u);
    ASSERT_EQ(mixed.inside.size(), 1u);
    // 5 = the 3 of app_group (two sleeps and sh) + the loner + the one process mixed started
    // inside through nsenter.
    ASSERT_EQ(inside_count("twns-7"), 5u);

    const auto outcome = run_coroutine(io, kill_namespace_processes(netns.path(), 10s));

    EXPECT_EQ(outcome.killed, 5u);
    EXPECT_EQ(outcome.remaining, 0u);
    EXPECT_EQ(inside_count("twns-7"), 0u);
    // The loner shares the test's group and mixed's inner process shares a group with outsiders,
    // so their deaths show the kill goes by namespace, not by group.
    for (const auto* started : {&app_group, &loner, &mixed}) {
        for (const pid_t pid : started->inside) {
            EXPECT_FALSE(alive(pid)) << pid;
        }
    }
    // Members of mixed's group outside the namespace survive, although a member of the same group
    // was killed.
    for (const auto* started : {&outside, &mixed}) {
        for (const pid_t pid : started->outside) {
            EXPECT_TRUE(alive(pid)) << pid;
        }
    }
    // Both shells reported themselves as inside (the loner by exec), so the child processes
    // themselves die by SIGKILL.
    EXPECT_EQ(killed_by(io, app_group.child), SIGKILL);
    EXPECT_EQ(killed_by(io, loner.child), SIGKILL);
    // No status yet: the controls are still running.
    EXPECT_FALSE(outside.child.status());
    EXPECT_FALSE(mixed.child.status());
    end_group(io, outside.child);
    end_group(io, mixed.child);
    remove_named_namespace(netns.path());
}

TEST(NamespaceProcesses, SetupEndsTheAppsAnEarlierRunLeftRunning) {
    boost::asio::io_context io;
    const auto host = NetlinkHandle::open(io.get_executor());
    LogCapture log;
    std::optional<Started> leftover;
    {
        // Set up and dropped without a teardown, as a killed daemon leaves it.
        NamespaceNetwork crashed(networking::testing::app("alpha", 1), host);
        // The crashed object goes out of scope without teardown, leaving the namespace mounted and
        // the script running inside it.
        run_coroutine(io, crashed.setup());
        leftover = start_script(io, "sleep 9011 & echo in $!; echo in $$; wait", 2, true, "/run/netns/twns-1");
    }
    // Draining the log here shows the crashed setup reported no leftovers, so the messages below
    // come from the second setup alone.
    for (const auto& record : log.take()) {
        EXPECT_EQ(record.message.find("leftover"), std::string::npos) << record.message;
    }

    NamespaceNetwork network(networking::testing::app("alpha", 1), host);
    run_coroutine(io, network.setup());

    EXPECT_EQ(killed_by(io, leftover->child), SIGKILL);
    for (const pid_t pid : leftover->inside) {
        EXPECT_FALSE(alive(pid)) << pid;
    }
    std::vector<std::string> messages;
    for (const auto& record : log.take()) {
        // Keeps records whose target is exactly tarnwick_core and any record mentioning "removed",
        // so records under other targets are ignored.
        if (record.target == "tarnwick_core" || record.message.find("removed") != std::string::npos) {
            messages.push_back(record.message);
        }
    }
    // The 2 are the script's sleep and its sh, killed before the old namespace is removed and
    // rebuilt.
    EXPECT_EQ(messages, (std::vector<std::string>{"app=alpha killed 2 leftover process(es) in namespace twns-1",
                                                  "app=alpha namespace twns-1 removed"}));
    EXPECT_EQ(inside_count("twns-1"), 0u);
    run_coroutine(io, network.teardown());
}

// At the stop, whatever still runs in the namespace goes before its name, whichever group or session
// it is in; nothing outside it is touched.
TEST(NamespaceProcesses, TeardownEndsWhatStillRunsInTheNamespace) {
    boost::asio::io_context io;
    const auto host = NetlinkHandle::open(io.get_executor());
    NamespaceNetwork network(networking::testing::app("alpha", 2), host);
    run_coroutine(io, network.setup());
    // setsid -f puts the inner shell in a new session, so a kill by session or group from the
    // child would miss it.
    auto inside = start_script(io, "setsid -f sh -c 'echo in $$; exec sleep 9021'; echo in $$; exec sleep 9022", 2,
                               true, "/run/netns/twns-2");
    auto outside = start_script(io, "echo out $$; exec sleep 9023", 1, true, std::nullopt);
    // Captured after setup, so only teardown's records are checked.
    LogCapture log;

    run_coroutine(io, network.teardown());

    for (const pid_t pid : inside.inside) {
        EXPECT_FALSE(alive(pid)) << pid;
    }
    EXPECT_EQ(killed_by(io, inside.child), SIGKILL);
    // The control outside the namespace still runs after teardown.
    EXPECT_TRUE(alive(outside.outside.at(0)));
    std::vector<std::string> messages;
    for (const auto& record : log.take()) {
        if (record.level == log::Level::Info) {
            EXPECT_EQ(record.target, "tarnwick_core::networking") << record.message;
            messages.push_back(record.message);
        }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"app=alpha killed 2 process(es) still running in namespace twns-2",
                                                  "app=alpha namespace twns-2 removed"}));
    end_group(io, outside.child);
}

}  // namespace
}  // namespace tarnwick::networking
