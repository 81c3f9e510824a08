/*
 * Tests a broadcast channel in which each subscribed receiver gets every value sent after it
 * subscribed, held in a ring of the given capacity. A receiver that falls behind first gets
 * BroadcastLagged with the count it missed, then the oldest values still held. It gets
 * BroadcastClosed only once every sender is gone and it has read everything. Further tests check
 * that waiting receives wake when the last sender goes and on a send from any thread, and that a
 * receive cancelled by a timer consumes nothing. The shutdown channel built on it must treat a
 * message, a lag and a close alike as a shutdown request.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/broadcast.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Result = BroadcastResult<int>;

TEST(BroadcastTest, ReceiverSeesOnlyWhatIsSentAfterItSubscribed) {
    Runtime runtime(2);
    auto [sender, first] = make_broadcast<int>(runtime.executor(), 1);
    { auto dropped = std::move(first); }
    // The only receiver was dropped, so send reports 0 receivers reached and the value goes
    // nowhere.
    EXPECT_EQ(sender.send(1), 0u);
    // Subscribing after value 1 was sent, so late must never see it.
    auto late = sender.subscribe();
    EXPECT_EQ(late.try_receive(), std::nullopt);
    // send returns how many receivers it reached, now just late.
    EXPECT_EQ(sender.send(2), 1u);
    EXPECT_EQ(runtime.block_on(late.receive()), Result(2));
    EXPECT_EQ(late.try_receive(), std::nullopt);
}

TEST(BroadcastTest, LaggingReceiverIsToldHowManyItMissed) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::vector<Result> received;
    };
    // With capacity 1 and three sends, values 1 and 2 are overwritten, so a receiver gets
    // Lagged{2} and then 3. Capacity 2 keeps 2 and 3 and reports one missed. Capacity 4 holds all
    // three.
    const Case cases[] = {
        {1, 1, {Result(1)}},
        {1, 3, {Result(BroadcastLagged{2}), Result(3)}},
        {2, 3, {Result(BroadcastLagged{1}), Result(2), Result(3)}},
        {4, 3, {Result(1), Result(2), Result(3)}},
    };
    Runtime runtime(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
        auto [sender, receiver] = make_broadcast<int>(runtime.executor(), c.capacity);
        // Both receivers exist before the sends, and each must read the same sequence on its own;
        // reading one consumes nothing from the other.
        auto second = sender.subscribe();
        for (int i = 1; i <= c.sent; ++i) {
            sender.send(i);
        }
        for (auto* rx : {&receiver, &second}) {
            std::vector<Result> got;
            while (auto r = rx->try_receive()) {
                got.push_back(*r);
            }
            EXPECT_EQ(got, c.received);
        }
    }
}

TEST(BroadcastTest, ClosedOnlyAfterEverySenderIsGoneAndEverythingWasRead) {
    Runtime runtime(2);
    auto [sender, receiver] = make_broadcast<int>(runtime.executor(), 2);
    auto copy = sender;
    sender.send(7);
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.try_receive(), Result(7));
    // The buffer is empty but copy still lives, so the channel is not closed yet.
    EXPECT_EQ(receiver.try_receive(), std::nullopt);  // one sender left
    { auto gone = std::move(copy); }
    EXPECT_EQ(receiver.try_receive(), Result(BroadcastClosed{}));
}

// A receive under way when the last sender goes wakes with Closed, wherever the receiver is: not
// started, between its check and its wait, or waiting. Each round lands somewhere else.
TEST(BroadcastTest, LastSenderGoingWakesAReceiveUnderWay) {
    Runtime runtime(2);
    for (int round = 0; round < 200; ++round) {
        auto [sender, receiver] = make_broadcast<int>(runtime.executor(), 2);
        // receiver is passed by reference, so the task must finish within its round; the join
        // below ensures that.
        auto waiting = spawn_task(runtime.executor(), "receiver", [](BroadcastReceiver<int>& rx) -> Task<void> {
            EXPECT_EQ(co_await rx.receive(), Result(BroadcastClosed{}));
        }(receiver));
        EXPECT_FALSE(waiting.finished());
        { auto gone = std::move(sender); }
        ASSERT_EQ(runtime.block_on(waiting.join()), TaskOutcome::Succeeded) << "round " << round;
    }
}

// The send comes while the receivers on four threads are at every stage of their receive; none may
// miss it (a ring between a receiver's check and its wait is the lost wake-up the doorbell keeps).
TEST(BroadcastTest, OneSendWakesEveryReceiverOnAnyThread) {
    Runtime runtime(4);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // Only the sender is kept and the first receiver is dropped at once, so the 32 subscribed
        // receivers are the only ones and send must report 32.
        auto sender = make_broadcast<int>(runtime.executor(), 1).first;
        std::vector<BroadcastReceiver<int>> receivers;
        for (int i = 0; i < 32; ++i) {
            receivers.push_back(sender.subscribe());
        }
        std::vector<JoinHandle> tasks;
        for (auto& rx : receivers) {
            tasks.push_back(spawn_task(runtime.executor(), "receiver", [](BroadcastReceiver<int>& r) -> Task<void> {
                EXPECT_EQ(co_await r.receive(), Result(5));
            }(rx)));
        }
        // Some tasks may not have started, some may be between their check and their wait, and
        // some may be waiting; each must still get 5.
        EXPECT_EQ(sender.send(5), 32u);
        for (auto& t : tasks) {
            ASSERT_EQ(runtime.block_on(t.join()), TaskOutcome::Succeeded);
        }
    }
}

TEST(BroadcastTest, CancelledReceiveLosesNothing) {
    Runtime runtime(2);
    auto [sender, receiver] = make_broadcast<int>(runtime.executor(), 1);
    const bool timed_out = runtime.block_on([](BroadcastReceiver<int>& rx) -> Task<bool> {
        // The 10ms timer wins the race (the monostate alternative), cancelling the receive.
        auto r = co_await (rx.receive() || sleep_for(10ms));
        co_return std::holds_alternative<std::monostate>(r);
    }(receiver));
    EXPECT_TRUE(timed_out);
    sender.send(9);
    // The cancelled receive took nothing and left the receiver usable, so the later value still
    // arrives.
    EXPECT_EQ(runtime.block_on(receiver.receive()), Result(9));
}

TEST(ShutdownChannelTest, EveryOutcomeMeansShutDown) {
    Runtime runtime(2);
    auto sender = make_shutdown_channel(runtime.executor());
    // make_shutdown_channel returns only the sender, so the receiver made with it is already gone.
    EXPECT_EQ(sender.receiver_count(), 0u);  // the first receiving end is gone
    auto by_message = sender.subscribe();
    auto by_lag = sender.subscribe();
    auto by_close = sender.subscribe();
    // All three receivers subscribed before this send; by_message reads it and the other two leave
    // it unread.
    sender.send({});
    runtime.block_on(shutdown_requested(by_message));
    sender.send({});  // by_lag has missed one of the two
    // Index 1 is the lagged alternative: by_lag missed one of the two sends and is told so rather
    // than given a value.
    EXPECT_EQ(runtime.block_on(by_lag.receive()).index(), 1u);
    auto drained = [](ShutdownReceiver& rx) {
        while (rx.try_receive()) {
        }
    };
    // Emptying by_close leaves nothing it could read, so its next receive can only end when the
    // channel closes.
    drained(by_close);
    // shutdown_requested waits on by_close, and the task must end successfully once the only
    // sender goes.
    auto waiting = spawn_task(runtime.executor(), "receiver", shutdown_requested(by_close));
    { auto gone = std::move(sender); }
    EXPECT_EQ(runtime.block_on(waiting.join()), TaskOutcome::Succeeded);
}

}  // namespace
}  // namespace tarnwick
