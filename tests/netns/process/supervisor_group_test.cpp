// An app's background processes go with it: each app leads a process group of its own, which a
// kill reaches whole, and which is emptied when the app ends on its own under "always"; what left
// the group goes with the namespace's own kill. A supervisor cancelled from inside the daemon stops
// its app as a shutdown would.
#include <csignal>
#include <gtest/gtest.h>

#include "networking/end_namespace_processes.hpp"
#include "supervisor_fixture.hpp"

namespace tarnwick::process::testing {
namespace {

const std::vector<std::string> kBackground{"sleep", "1001"};
const std::vector<std::string> kForeground{"sleep", "1003"};
const std::string kScript = "sleep 1001 & exec sleep 1003";
const std::string kSpawnScript =
    "I app=a spawning in namespace=twns-1 command=/bin/sh args=[\"-c\", \"sleep 1001 & exec sleep 1003\"]";

// Waits for one copy of the app and one of its background process, none of them among `old` (the
// old ones may take a moment to go once killed).
::testing::AssertionResult runs_once_anew(const std::vector<pid_t>& old) {
    const auto is_old = [&old](pid_t pid) { return std::find(old.begin(), old.end(), pid) != old.end(); };
    std::vector<pid_t> background;
    std::vector<pid_t> foreground;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        background = live_processes(kBackground);
        foreground = live_processes(kForeground);
        if (background.size() == 1 && foreground.size() == 1 && !is_old(background[0]) && !is_old(foreground[0])) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << background.size() << " background and " << foreground.size()
                                         << " foreground copies, old ones among them or not";
}

std::vector<pid_t> app_processes() {
    auto all = live_processes(kBackground);
    const auto foreground = live_processes(kForeground);
    all.insert(all.end(), foreground.begin(), foreground.end());
    return all;
}

// Without the group, every restart would leave another "sleep 1001" running, and shutdown would
// leave the last ones inside the namespace.
TEST_F(SupervisorTest, BackgroundProcessesGoWithTheAppOnRestartExitAndShutdown) {
    auto app = start(app_config("a", "/bin/sh", {"-c", kScript}, kAlways), 0);
    ASSERT_TRUE(runs_once_anew({}));
    auto old = app_processes();

    EXPECT_EQ(restart(app.handle), std::nullopt);
    ASSERT_TRUE(log_.wait_for(kSpawnScript, 2));
    ASSERT_TRUE(runs_once_anew(old));
    old = app_processes();

    // The app ends on its own; what it left in its group is killed before the next start.
    ASSERT_EQ(::kill(live_processes(kForeground).at(0), SIGKILL), 0);
    ASSERT_TRUE(log_.wait_for(kSpawnScript, 3));
    ASSERT_TRUE(runs_once_anew(old));

    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    EXPECT_TRUE(wait_for_processes(kBackground, 0).empty());
    EXPECT_TRUE(wait_for_processes(kForeground, 0).empty());
    EXPECT_EQ(log_.lines(), (Lines{kSpawnScript, "I app=a restart requested", "I app=a restarting", kSpawnScript,
                                   "W app=a exited with status=signal: 9 (SIGKILL)",
                                   "D app=a killed the processes left in its process group", "I app=a restarting",
                                   kSpawnScript, "I app=a stopped by shutdown"}));
    EXPECT_TRUE(reap_orphans());
}

// An app that ends without leaving anything behind gets no such record.
TEST_F(SupervisorTest, AppLeavingNothingBehindGetsNoGroupRecord) {
    auto app = start(app_config("a", "/bin/sh", {"-c", "exit 0"}, kNever), 0);
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    EXPECT_EQ(log_.count("D app=a killed the processes left in its process group"), 0u);
}

// An app that hands work to processes outside its group: one in a session of its own, one that
// leads a group of its own, then the app's own process.
const std::vector<std::string> kDetached{"sleep", "1021"};
const std::vector<std::string> kOwnGroup{"sleep", "1022"};
const std::vector<std::string> kLeaving{"sleep", "1023"};
const std::string kLeavingScript =
    "setsid -f sleep 1021; perl -e 'setpgrp(0, 0); exec \"sleep\", \"1022\"' & exec sleep 1023";
const std::string kLeavingSpawn =
    "I app=a spawning in namespace=twns-1 command=/bin/sh args=[\"-c\", \"setsid -f sleep 1021; perl -e "
    "'setpgrp(0, 0); exec \\\"sleep\\\", \\\"1022\\\"' & exec sleep 1023\"]";
const std::string kStragglersKilled = "I app=a killed 2 process(es) still running in namespace twns-1";

// Waits until each of `words` runs once, none of them as a process among `old`; their ids.
std::vector<pid_t> each_runs_once_anew(const std::vector<std::vector<std::string>>& words,
                                       const std::vector<pid_t>& old) {
    std::vector<pid_t> found;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        found.clear();
        for (const auto& command : words) {
            const auto running = live_processes(command);
            if (running.size() != 1 || std::find(old.begin(), old.end(), running[0]) != old.end()) {
                break;
            }
            found.push_back(running[0]);
        }
        if (found.size() == words.size()) {
            return found;
        }
    }
    ADD_FAILURE() << "not each running once anew";
    return found;
}

// Without the namespace's own kill, every restart would leave one more copy of the two that left the
// group, and the stop would leave the last ones in a namespace no one finds again.
TEST_F(SupervisorTest, ProcessesThatLeaveTheGroupGoWithTheirInstance) {
    const std::vector<std::vector<std::string>> all{kDetached, kOwnGroup, kLeaving};
    auto app = start(app_config("a", "/bin/sh", {"-c", kLeavingScript}, kAlways), 0);
    auto old = each_runs_once_anew(all, {});

    EXPECT_EQ(restart(app.handle), std::nullopt);
    ASSERT_TRUE(log_.wait_for(kLeavingSpawn, 2));
    old = each_runs_once_anew(all, old);

    // The app ends on its own: what it left in the namespace goes before the next start.
    ASSERT_EQ(::kill(live_processes(kLeaving).at(0), SIGKILL), 0);
    ASSERT_TRUE(log_.wait_for(kLeavingSpawn, 3));
    each_runs_once_anew(all, old);

    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    for (const auto& command : all) {
        EXPECT_TRUE(wait_for_processes(command, 0).empty());
    }
    EXPECT_EQ(log_.lines(),
              (Lines{kLeavingSpawn, "I app=a restart requested", kStragglersKilled, "I app=a restarting", kLeavingSpawn,
                     "W app=a exited with status=signal: 9 (SIGKILL)", kStragglersKilled, "I app=a restarting",
                     kLeavingSpawn, kStragglersKilled, "I app=a stopped by shutdown"}));
    EXPECT_TRUE(reap_orphans());
}

// A daemonising app under "never" keeps its daemon: nothing it started is killed when it ends,
// neither in its group nor outside; the namespace's kill at the daemon's stop takes them.
TEST_F(SupervisorTest, AppEndingUnderNeverKeepsWhatItStarted) {
    const std::vector<std::string> in_group{"sleep", "1024"};
    const std::vector<std::string> detached{"sleep", "1025"};
    auto app = start(app_config("a", "/bin/sh", {"-c", "sleep 1024 & setsid -f sleep 1025; exit 0"}, kNever), 0);
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    EXPECT_EQ(wait_for_processes(in_group, 1).size(), 1u);
    EXPECT_EQ(wait_for_processes(detached, 1).size(), 1u);
    EXPECT_EQ(log_.lines(), (Lines{"I app=a spawning in namespace=twns-1 command=/bin/sh args=[\"-c\", \"sleep 1024 & "
                                   "setsid -f sleep 1025; exit 0\"]",
                                   "W app=a exited with code=0", "I app=a restart policy is never, supervisor done"}));
    log_.clear();

    runtime_.block_on(
        networking::end_namespace_processes(networking::ProcessSweep::Stragglers, log::target::process, "a", "twns-1"));
    EXPECT_TRUE(wait_for_processes(in_group, 0).empty());
    EXPECT_TRUE(wait_for_processes(detached, 0).empty());
    EXPECT_EQ(log_.lines(), (Lines{kStragglersKilled}));
    EXPECT_TRUE(reap_orphans());
}

enum class Cancel { HandleWhileRunning, GroupForcedStopWhileRunning, HandleWhileBackingOff };

struct CancelCase {
    const char* name;
    Cancel how;
    std::string command;
    std::vector<std::string> args;
    std::string ready;  // the record after which the cancellation comes
    Lines expected;
};

// However a supervisor is cancelled, running or backing off, it ends as cancelled and leaves no app running.
TEST_F(SupervisorTest, CancelledSupervisorStopsItsAppAndEndsCancelled) {
    const CancelCase cases[] = {
        {"join handle's cancel while running",
         Cancel::HandleWhileRunning,
         "/bin/sh",
         {"-c", kScript},
         kSpawnScript,
         {kSpawnScript, "I app=a stopped by cancellation"}},
        {"task group's forced stop while running",
         Cancel::GroupForcedStopWhileRunning,
         "/bin/sh",
         {"-c", kScript},
         kSpawnScript,
         {kSpawnScript, "I app=a stopped by cancellation"}},
        {"cancel while backing off",
         Cancel::HandleWhileBackingOff,
         "true",
         {},
         "W app=a exited with code=0",
         {"I app=a spawning in namespace=twns-1 command=true args=[]", "W app=a exited with code=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [handle, commands] =
            AppProcessHandle::create(runtime_.executor(), app_config("a", c.command, c.args, kAlways));
        TaskGroup group(runtime_.executor());
        JoinHandle task =
            group.spawn("app=a supervisor", supervise_process("twns-1", handle.config(), RestartBackoff(30),
                                                              shutdown_.subscribe(), std::move(commands)));
        ASSERT_TRUE(log_.wait_for(c.ready));
        if (c.how != Cancel::HandleWhileBackingOff) {
            ASSERT_TRUE(runs_once_anew({}));
        }
        if (c.how == Cancel::GroupForcedStopWhileRunning) {
            // Total cancellation first, which a supervisor does not take, then terminal.
            EXPECT_FALSE(runtime_.block_on(group.shutdown(50ms)));
        } else {
            task.cancel();
        }
        EXPECT_EQ(runtime_.block_on(task.join()), TaskOutcome::Cancelled);
        // Killed, though what was not the supervisor's own child may take a moment to go.
        EXPECT_TRUE(wait_for_processes(kBackground, 0).empty());
        EXPECT_TRUE(wait_for_processes(kForeground, 0).empty());
        EXPECT_EQ(log_.lines(), c.expected);
        EXPECT_TRUE(reap_orphans());
        log_.clear();
    }
}

}  // namespace
}  // namespace tarnwick::process::testing
