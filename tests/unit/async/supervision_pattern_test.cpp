// The pieces as a supervisor combines them: wait for the child, a command or shutdown, whichever
// comes first; kill and collect the child; many supervisors stopping at once.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "async/bounded_channel.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/sleep.hpp"
#include "async/subprocess.hpp"
#include "async/task.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

enum class Command { Restart };
enum class Ended { ChildExited, Restarted, CommandsClosed, Shutdown };

// Runs sleep for 30 seconds, far longer than any case waits, so in these tests the child does not
// end first; stdin is null.
SpawnOptions sleeper() { return {.program = "sleep", .args = {"30"}, .stdin_mode = StdinMode::Null}; }

// One cycle: start the child, wait for the first event, take the child down unless it ended.
Task<Ended> one_cycle(BoundedReceiver<Command>& commands, ShutdownReceiver& shutdown) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    const SpawnOptions options = sleeper();
    auto child = spawn_child(executor, options);
    // The || operators start all three waits and cancel the rest when one completes. The variant's
    // index names the winner in the order written: 0 the child, 1 the command channel, 2 shutdown.
    auto first = co_await (child.wait() || commands.receive() || shutdown_requested(shutdown));
    if (first.index() == 0) {
        co_return Ended::ChildExited;
    }
    // Any winner other than the child leaves it running, so it is killed and then waited for to
    // collect its exit status. The status is tested before use, since the wait is bounded by five
    // seconds.
    child.kill(SIGKILL);
    const auto status = co_await child.wait_for(5s);
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    if (first.index() == 1) {
        // A received command means a restart. An empty receive means the channel has closed, which
        // the test's last case causes by destroying the sender.
        co_return std::get<1>(first) ? Ended::Restarted : Ended::CommandsClosed;
    }
    co_return Ended::Shutdown;
}

TEST(SupervisionPatternTest, FirstEventWinsAndTheChildIsCollected) {
    Runtime runtime(4);
    auto shutdown_sender = make_shutdown_channel(runtime.executor());
    auto [commands, receiver] = make_bounded_channel<Command>(runtime.executor(), 8);
    auto shutdown = shutdown_sender.subscribe();

    // The command is queued before the cycle starts, so the receive is ready as soon as the race
    // begins and beats the 30-second child.
    ASSERT_TRUE(commands.try_send(Command::Restart));
    EXPECT_EQ(runtime.block_on(one_cycle(receiver, shutdown)), Ended::Restarted);

    // The lambda coroutine takes the receiver and subscription by reference; both outlive it
    // because the test blocks on join before going on.
    auto cycle =
        spawn_task(runtime.executor(), "cycle", [](BoundedReceiver<Command>& c, ShutdownReceiver& s) -> Task<void> {
            EXPECT_EQ(co_await one_cycle(c, s), Ended::Shutdown);
        }(receiver, shutdown));
    // Subscribed before: the message waits for the cycle, however far it has come.
    shutdown_sender.send({});
    EXPECT_EQ(runtime.block_on(cycle.join()), TaskOutcome::Succeeded);

    { auto gone = std::move(commands); }
    // This case expects the closed channel to win, so it uses a subscription made after the
    // earlier send rather than the one that received it.
    auto fresh = shutdown_sender.subscribe();
    EXPECT_EQ(runtime.block_on(one_cycle(receiver, fresh)), Ended::CommandsClosed);
}

TEST(SupervisionPatternTest, ManySupervisorsStopTogether) {
    Runtime runtime(std::max(4u, Runtime::default_worker_count()));
    auto shutdown_sender = make_shutdown_channel(runtime.executor());
    constexpr int kApps = 32;
    std::vector<BoundedReceiver<Command>> receivers;
    // The senders stay alive for the whole test: dropping one would close its channel and let
    // receive, not shutdown, end that cycle.
    std::vector<BoundedSender<Command>> senders;
    std::vector<ShutdownReceiver> shutdowns;
    // All channels and subscriptions are pushed before any task is spawned, since the tasks hold
    // references into these vectors and a later push_back could reallocate them.
    for (int i = 0; i < kApps; ++i) {
        auto [tx, rx] = make_bounded_channel<Command>(runtime.executor(), 8);
        senders.push_back(std::move(tx));
        receivers.push_back(std::move(rx));
        shutdowns.push_back(shutdown_sender.subscribe());
    }
    std::vector<JoinHandle> supervisors;
    for (int i = 0; i < kApps; ++i) {
        supervisors.push_back(spawn_task(
            runtime.executor(), "supervisor", [](BoundedReceiver<Command>& c, ShutdownReceiver& s) -> Task<void> {
                EXPECT_EQ(co_await one_cycle(c, s), Ended::Shutdown);
            }(receivers[static_cast<std::size_t>(i)], shutdowns[static_cast<std::size_t>(i)])));
    }
    // One send reaches every subscriber; its result is expected to count all 32 subscriptions, and
    // each of the 32 cycles must then end with Shutdown.
    EXPECT_EQ(shutdown_sender.send({}), static_cast<std::size_t>(kApps));
    for (auto& supervisor : supervisors) {
        EXPECT_EQ(runtime.block_on(supervisor.join()), TaskOutcome::Succeeded);
    }
}

}  // namespace
}  // namespace tarnwick
