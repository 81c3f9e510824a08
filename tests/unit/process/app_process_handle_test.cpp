// What the API sees of a supervisor through its handle, without a supervisor running: the shared
// configuration, the queue of restart commands and the failure once the supervisor is gone.
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "process/app_process_handle.hpp"

namespace tarnwick::process {
namespace {

using namespace std::chrono_literals;

config::NamespaceConfig app(std::string name, std::string command) {
    config::NamespaceConfig config;
    config.name = std::move(name);
    config.command = std::move(command);
    config.index = 1;
    return config;
}

Task<config::NamespaceConfig> read_config(SharedAppConfig config) {
    auto guard = co_await config->lock();
    config::NamespaceConfig copy = *guard;
    co_return copy;
}

std::string restart_failure(Runtime& runtime, const AppProcessHandle& handle) {
    try {
        runtime.block_on(handle.restart());
        return {};
    } catch (const Error& error) {
        return error.inline_text();
    }
}

TEST(AppProcessHandleTest, CopiesShareTheConfiguration) {
    Runtime runtime(2);
    auto [handle, commands] = AppProcessHandle::create(runtime.executor(), app("a", "sleep"));
    const AppProcessHandle copy = handle;
    EXPECT_EQ(runtime.block_on(read_config(copy.config())), app("a", "sleep"));
    auto replacement = app("a", "true");
    replacement.args = {"x"};
    runtime.block_on(handle.update_config(replacement));
    EXPECT_EQ(runtime.block_on(read_config(copy.config())), replacement);
    EXPECT_EQ(copy.config(), handle.config());
}

TEST(AppProcessHandleTest, EightRestartsQueueAndTheNinthWaitsForRoom) {
    Runtime runtime(2);
    auto [handle, commands] = AppProcessHandle::create(runtime.executor(), app("a", "sleep"));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(restart_failure(runtime, handle), "") << i;
    }
    auto ninth = spawn_task(runtime.executor(), "ninth", handle.restart());
    EXPECT_FALSE(ninth.finished());
    EXPECT_EQ(commands.try_receive(), ProcessCommand::Restart);
    EXPECT_EQ(runtime.block_on(ninth.join()), TaskOutcome::Succeeded);
    int queued = 0;
    while (commands.try_receive()) {
        ++queued;
    }
    EXPECT_EQ(queued, 8);
}

// Once the supervisor has dropped its end, a restart fails, also one already waiting for room; the
// configuration can still be replaced.
TEST(AppProcessHandleTest, RestartFailsOnceTheSupervisorIsGone) {
    Runtime runtime(2);
    auto [handle, commands] = AppProcessHandle::create(runtime.executor(), app("a", "sleep"));
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(restart_failure(runtime, handle), "");
    }
    std::string waiting_failure;
    auto ninth = spawn_task(runtime.executor(), "ninth", [](AppProcessHandle h, std::string& out) -> Task<void> {
        try {
            co_await h.restart();
        } catch (const Error& error) {
            out = error.inline_text();
        }
    }(handle, waiting_failure));
    // Whether the send is already waiting or not yet begun, it ends the same way.
    { auto gone = std::move(commands); }
    EXPECT_EQ(runtime.block_on(ninth.join()), TaskOutcome::Succeeded);
    EXPECT_EQ(waiting_failure, "cannot send restart command to app supervisor: channel closed");
    EXPECT_EQ(restart_failure(runtime, handle), "cannot send restart command to app supervisor: channel closed");

    runtime.block_on(handle.update_config(app("a", "true")));
    EXPECT_EQ(runtime.block_on(read_config(handle.config())).command, "true");
}

// A restart still pending when its caller lets go of the handle is not lost.
TEST(AppProcessHandleTest, PendingRestartOutlivesTheCallersHandle) {
    Runtime runtime(2);
    auto [handle, commands] = AppProcessHandle::create(runtime.executor(), app("a", "sleep"));
    std::optional<JoinHandle> pending;
    {
        const AppProcessHandle caller = handle;
        pending = spawn_task(runtime.executor(), "restart", caller.restart());
    }
    EXPECT_EQ(runtime.block_on(pending->join()), TaskOutcome::Succeeded);
    EXPECT_EQ(commands.try_receive(), ProcessCommand::Restart);
}

// With every handle gone the supervisor learns that no command can come any more.
TEST(AppProcessHandleTest, LastHandleGoneClosesTheCommandChannel) {
    Runtime runtime(2);
    auto [handle, commands] = AppProcessHandle::create(runtime.executor(), app("a", "sleep"));
    ASSERT_EQ(restart_failure(runtime, handle), "");
    { auto gone = std::move(handle); }
    EXPECT_EQ(runtime.block_on(commands.receive()), ProcessCommand::Restart);
    EXPECT_EQ(runtime.block_on(commands.receive()), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::process
