// The supervisor's cycle as its records tell it: how a child's end is reported, what each restart
// policy does next, restart commands at every point of the cycle, shutdown while running and while
// backing off, and a configuration replaced under a running child.
#include <csignal>
#include <gtest/gtest.h>

#include "supervisor_fixture.hpp"

namespace tarnwick::process::testing {
namespace {

const std::string kSpawnSleep = "I app=a spawning in namespace=twns-1 command=sleep args=[\"30\"]";

struct EndCase {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    Lines expected;
};

// Under policy "never" the first end is the last: the supervisor is done and takes no more commands.
TEST_F(SupervisorTest, EndUnderPolicyNeverIsReportedAndFinal) {
    const EndCase cases[] = {
        {"exit code 0",
         "true",
         {},
         {"I app=a spawning in namespace=twns-1 command=true args=[]", "W app=a exited with code=0",
          "I app=a restart policy is never, supervisor done"}},
        {"exit code 3",
         "/bin/sh",
         {"-c", "exit 3"},
         {"I app=a spawning in namespace=twns-1 command=/bin/sh args=[\"-c\", \"exit 3\"]",
          "W app=a exited with status=exit status: 3", "I app=a restart policy is never, supervisor done"}},
        {"ended by its own signal",
         "/bin/sh",
         {"-c", "kill -TERM $$"},
         {"I app=a spawning in namespace=twns-1 command=/bin/sh args=[\"-c\", \"kill -TERM $$\"]",
          "W app=a exited with status=signal: 15 (SIGTERM)", "I app=a restart policy is never, supervisor done"}},
        // Arguments are shown exactly, each quoted, with escapes for what would break the line.
        {"arguments with escapes",
         "true",
         {"a b", "", "q\"uote", "back\\slash", "tab\tnl\ncr\r", "\x1b[0m", "é"},
         {"I app=a spawning in namespace=twns-1 command=true args=[\"a b\", \"\", \"q\\\"uote\", "
          "\"back\\\\slash\", \"tab\\tnl\\ncr\\r\", \"\\u{1b}[0m\", \"é\"]",
          "W app=a exited with code=0", "I app=a restart policy is never, supervisor done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = start(app_config("a", c.command, c.args, kNever), 0);
        EXPECT_EQ(join(app), TaskOutcome::Succeeded);
        EXPECT_EQ(log_.lines(), c.expected);
        EXPECT_EQ(restart(app.handle), "cannot send restart command to app supervisor: channel closed");
        // Still accepted, to no effect.
        update(app.handle, app_config("a", "true", {}, kAlways));
        EXPECT_TRUE(wait_for_no_children());
        log_.clear();
    }
}

// Under policy "always" an end is followed by the back-off and a fresh start.
TEST_F(SupervisorTest, EndUnderPolicyAlwaysRestartsAfterTheBackoff) {
    auto app = start(app_config("a", "sleep", {"30"}, kAlways), 1);
    const auto first = wait_for_children("sleep", 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(log_.wait_for(kSpawnSleep, 2));
    const auto second = wait_for_children("sleep", 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);

    EXPECT_EQ(log_.lines(), (Lines{kSpawnSleep, "W app=a exited with status=signal: 9 (SIGKILL)", "I app=a restarting",
                                   kSpawnSleep, "I app=a stopped by shutdown"}));
    const auto exited = log_.time_of("W app=a exited with status=signal: 9 (SIGKILL)");
    const auto restarting = log_.time_of("I app=a restarting");
    ASSERT_TRUE(exited && restarting);
    EXPECT_GE(*restarting - *exited, 1s);
    EXPECT_LT(*restarting - *exited, 2s);
    EXPECT_TRUE(wait_for_no_children());
}

// A back-off of 0 restarts at once after every end, each cycle with its records.
TEST_F(SupervisorTest, ZeroBackoffRestartsAtOnce) {
    auto app = start(app_config("a", "true", {}, kAlways), 0);
    ASSERT_TRUE(log_.wait_for("I app=a restarting", 5));
    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);

    const Lines cycle{"I app=a spawning in namespace=twns-1 command=true args=[]", "W app=a exited with code=0",
                      "I app=a restarting"};
    auto lines = log_.lines();
    // A child that ended just as the shutdown won the race is already collected when the kill goes.
    const std::string late_kill = "D cannot send kill signal to child: No such process (os error 3)";
    if (lines.size() >= 2 && lines[lines.size() - 2] == late_kill) {
        lines.erase(lines.end() - 2);
    }
    ASSERT_GE(lines.size(), 16u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i], cycle[i % 3]);
    }
    // Shutdown meets the child running, the end just reported, or the back-off.
    const std::string end = lines.back();
    EXPECT_TRUE(end == "I app=a stopped by shutdown" || end == "I app=a shutdown while waiting for restart") << end;
    EXPECT_TRUE(wait_for_no_children());
}

struct ShutdownCase {
    const char* name;
    std::string command;
    std::uint64_t backoff_secs;
    std::string wait_for;
    Lines expected;
};

// Shutdown kills a running child; during the back-off there is nothing to kill. A back-off of the
// largest configurable value neither wraps into an early restart nor breaks the timer.
TEST_F(SupervisorTest, ShutdownWhileRunningAndWhileBackingOff) {
    const ShutdownCase cases[] = {
        {"running", "sleep", 1, kSpawnSleep, {kSpawnSleep, "I app=a stopped by shutdown"}},
        {"backing off",
         "true",
         30,
         "I app=a spawning in namespace=twns-1 command=true args=[]",
         {"I app=a spawning in namespace=twns-1 command=true args=[]", "W app=a exited with code=0",
          "I app=a shutdown while waiting for restart"}},
        {"backing off for the longest time",
         "true",
         std::numeric_limits<std::uint64_t>::max(),
         "W app=a exited with code=0",
         {"I app=a spawning in namespace=twns-1 command=true args=[]", "W app=a exited with code=0",
          "I app=a shutdown while waiting for restart"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app =
            start(app_config("a", c.command, c.command == "sleep" ? Lines{"30"} : Lines{}, kAlways), c.backoff_secs);
        ASSERT_TRUE(log_.wait_for(c.wait_for));
        if (c.command == "sleep") {
            ASSERT_EQ(wait_for_children("sleep", 1).size(), 1u);
        } else {
            ASSERT_TRUE(log_.wait_for("W app=a exited with code=0"));
            // No early restart: a back-off that wrapped round would end at once.
            EXPECT_FALSE(log_.wait_for("I app=a restarting", 1, 200ms));
        }
        const auto started = Clock::now();
        send_shutdown();
        EXPECT_EQ(join(app), TaskOutcome::Succeeded);
        EXPECT_LT(Clock::now() - started, 1s);
        EXPECT_EQ(log_.lines(), c.expected);
        EXPECT_TRUE(wait_for_no_children());
        log_.clear();
    }
}

struct RestartCase {
    const char* name;
    bool second_during_backoff;  // else both are sent while the child runs
};

// A restart command kills the child and backs off, whatever the policy; a command sent meanwhile
// waits in the channel and is taken as soon as the next child runs.
TEST_F(SupervisorTest, RestartCommandsWhileRunningAndDuringTheBackoff) {
    const RestartCase cases[] = {{"one while running, one during the back-off", true}, {"two while running", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = start(app_config("a", "sleep", {"30"}, kNever), 1);
        const auto first = wait_for_children("sleep", 1);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(restart(app.handle), std::nullopt);
        if (c.second_during_backoff) {
            ASSERT_TRUE(log_.wait_for("I app=a restart requested"));
            EXPECT_TRUE(wait_for_children("sleep", 0).empty());
        }
        EXPECT_EQ(restart(app.handle), std::nullopt);
        ASSERT_TRUE(log_.wait_for("I app=a restarting", 2));
        ASSERT_TRUE(log_.wait_for(kSpawnSleep, 3));
        const auto last = wait_for_children("sleep", 1);
        ASSERT_EQ(last.size(), 1u);
        // The third child stays: no command is left to take.
        EXPECT_FALSE(log_.wait_for("I app=a restart requested", 3, 100ms));
        EXPECT_EQ(live_children("sleep"), last);
        send_shutdown();
        EXPECT_EQ(join(app), TaskOutcome::Succeeded);
        EXPECT_EQ(log_.lines(), (Lines{kSpawnSleep, "I app=a restart requested", "I app=a restarting", kSpawnSleep,
                                       "I app=a restart requested", "I app=a restarting", kSpawnSleep,
                                       "I app=a stopped by shutdown"}));
        const auto requested = log_.time_of("I app=a restart requested", 2);
        const auto second_spawn = log_.time_of(kSpawnSleep, 2);
        ASSERT_TRUE(requested && second_spawn);
        EXPECT_LT(*requested - *second_spawn, 500ms);  // taken at once, not after the child's end
        EXPECT_TRUE(wait_for_no_children());
        log_.clear();
    }
}

Task<void> restart_then_count(AppProcessHandle handle, const RecordLog& log, std::size_t& spawns_when_taken) {
    co_await handle.restart();
    spawns_when_taken = log.count(kSpawnSleep);
}

// Commands are not read during the back-off: eight fill the channel, and the ninth sender waits
// until the supervisor takes the first after the next start.
TEST_F(SupervisorTest, NinthCommandWaitsUntilTheNextStartTakesOne) {
    auto app = start(app_config("a", "sleep", {"30"}, kAlways), 1);
    ASSERT_EQ(wait_for_children("sleep", 1).size(), 1u);
    EXPECT_EQ(restart(app.handle), std::nullopt);
    ASSERT_TRUE(log_.wait_for("I app=a restart requested"));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(restart(app.handle), std::nullopt) << i;  // room in the channel: no wait
    }
    std::size_t spawns_when_taken = 0;
    auto ninth = spawn_task(runtime_.executor(), "ninth", restart_then_count(app.handle, log_, spawns_when_taken));
    EXPECT_EQ(runtime_.block_on(ninth.join()), TaskOutcome::Succeeded);
    // Sent during the back-off it would have seen one start only.
    EXPECT_EQ(spawns_when_taken, 2u);
    ASSERT_TRUE(log_.wait_for("I app=a restart requested", 2));
    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    const auto lines = log_.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
              (Lines{kSpawnSleep, "I app=a restart requested", "I app=a restarting", kSpawnSleep,
                     "I app=a restart requested"}));
    EXPECT_TRUE(wait_for_no_children());
}

// A replaced configuration leaves the running child alone; its command, arguments and name apply
// at the next start.
TEST_F(SupervisorTest, ReplacedConfigurationTakesEffectAtTheNextStart) {
    auto app = start(app_config("a", "sleep", {"30"}, kAlways), 0);
    const auto first = wait_for_children("sleep", 1);
    ASSERT_EQ(first.size(), 1u);
    const std::string renamed_spawn = "I app=renamed spawning in namespace=twns-1 command=sleep args=[\"31\"]";
    update(app.handle, app_config("renamed", "sleep", {"31"}, kAlways));
    // A child stopped for it would be started again at once, as the new one.
    EXPECT_FALSE(log_.wait_for(renamed_spawn, 1, 100ms));
    EXPECT_EQ(live_children("sleep"), first);
    EXPECT_EQ(restart(app.handle), std::nullopt);
    ASSERT_TRUE(log_.wait_for(renamed_spawn));
    const auto second = wait_for_children("sleep", 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(command_line_of(second[0]), std::string("sleep\0"
                                                      "31\0",
                                                      9));
    send_shutdown();
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    EXPECT_EQ(log_.lines(), (Lines{kSpawnSleep, "I app=a restart requested", "I app=a restarting", renamed_spawn,
                                   "I app=renamed stopped by shutdown"}));
}

// A changed restart policy applies at the very next end of the child already running.
TEST_F(SupervisorTest, ReplacedPolicyAppliesAtTheVeryNextEnd) {
    auto app = start(app_config("a", "sleep", {"30"}, kAlways), 0);
    const auto child = wait_for_children("sleep", 1);
    ASSERT_EQ(child.size(), 1u);
    update(app.handle, app_config("a", "sleep", {"30"}, kNever));
    ASSERT_EQ(::kill(child[0], SIGKILL), 0);
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    EXPECT_EQ(log_.lines(), (Lines{kSpawnSleep, "W app=a exited with status=signal: 9 (SIGKILL)",
                                   "I app=a restart policy is never, supervisor done"}));
    EXPECT_EQ(restart(app.handle), "cannot send restart command to app supervisor: channel closed");
}

// When every handle is gone no command can come any more: the supervisor stops its child and ends.
TEST_F(SupervisorTest, LastHandleGoneEndsTheSupervisor) {
    auto app = start(app_config("a", "sleep", {"30"}, kAlways), 0);
    ASSERT_EQ(wait_for_children("sleep", 1).size(), 1u);
    { auto gone = std::move(app.handle); }
    EXPECT_EQ(join(app), TaskOutcome::Succeeded);
    EXPECT_EQ(log_.lines(), (Lines{kSpawnSleep, "I app=a supervisor command channel closed"}));
    EXPECT_TRUE(wait_for_no_children());
}

}  // namespace
}  // namespace tarnwick::process::testing
