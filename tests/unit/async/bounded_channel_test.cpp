/*
 * Tests a bounded multi-sender channel run on a Runtime. Values keep their order and the buffer
 * never holds more than its capacity. A send blocked on a full buffer fails with "channel closed"
 * once the receiver is destroyed. The receiver drains what is buffered and then gets an empty
 * optional once every sender is gone. A receive that loses a race to another event drops no value.
 * Tasks start with spawn_task and are awaited with block_on, and the repeated rounds shift the
 * moment one side goes relative to the other side's wait.
 */
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <thread>

#include "async/bounded_channel.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Lets a blocking send run as its own task; the sender is a by-value parameter, so the task holds
// a sender copy of its own while it runs.
Task<void> send_one(BoundedSender<int> sender, int value) { co_await sender.send(value); }

TEST(BoundedChannelTest, KeepsOrderAndHoldsAtMostCapacity) {
    Runtime runtime(2);
    auto [sender, receiver] = make_bounded_channel<int>(runtime.executor(), 8);
    for (int i = 1; i <= 8; ++i) {
        EXPECT_TRUE(sender.try_send(i));
    }
    // Eight try_sends filled capacity 8, so the ninth is refused at once instead of waiting.
    EXPECT_FALSE(sender.try_send(9));
    // The ninth send waits until the receiver takes one.
    auto ninth = spawn_task(runtime.executor(), "sender", send_one(sender, 9));
    // With the buffer full, the spawned send of 9 cannot complete until a slot frees.
    EXPECT_FALSE(ninth.finished());
    std::vector<int> got;
    // Taking value 1 frees a slot, which is what lets the pending ninth send finish and the join
    // below succeed.
    got.push_back(*runtime.block_on(receiver.receive()));
    EXPECT_EQ(runtime.block_on(ninth.join()), TaskOutcome::Succeeded);
    // try_receive yields an empty optional once the buffer is empty, so this drains 2 through 9
    // and stops.
    while (auto v = receiver.try_receive()) {
        got.push_back(*v);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Each round the receiver goes at another stage of the blocked send: before it starts, between its
// check and its wait, or while it waits.
TEST(BoundedChannelTest, BlockedSenderWakesWithChannelClosedWhenReceiverGoes) {
    Runtime runtime(2);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Capacity 1, filled by the try_send below, so send(2) inside the task has to wait.
        auto [tx, rx] = make_bounded_channel<int>(runtime.executor(), 1);
        ASSERT_TRUE(tx.try_send(1));
        std::string failure;
        // failure is captured by reference and written inside the task; it is read only after the
        // join, so the write has already happened.
        auto blocked = spawn_task(runtime.executor(), "", [](BoundedSender<int> s, std::string& out) -> Task<void> {
            try {
                co_await s.send(2);
            } catch (const Error& error) {
                out = error.inline_text();
            }
        }(tx, failure));
        EXPECT_FALSE(blocked.finished());
        { auto gone = std::move(rx); }
        // The send's Error is caught inside the task, so the task still ends as Succeeded while
        // failure records the text.
        ASSERT_EQ(runtime.block_on(blocked.join()), TaskOutcome::Succeeded);
        ASSERT_EQ(failure, "channel closed");
    }
    // The same rule for a sender used after the receiver is already gone: is_closed is true,
    // try_send is refused and send throws instead of waiting.
    auto [sender, receiver] = make_bounded_channel<int>(runtime.executor(), 1);
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.try_send(3));
    try {
        runtime.block_on(sender.send(3));
        FAIL() << "send after the receiver went";
    } catch (const Error& error) {
        EXPECT_EQ(error.inline_text(), "channel closed");
    }
}

TEST(BoundedChannelTest, ReceiverDrainsThenLearnsEverySenderIsGone) {
    Runtime runtime(2);
    auto [sender, receiver] = make_bounded_channel<int>(runtime.executor(), 4);
    // Two senders share the channel, and it closes only when both are gone.
    auto copy = sender;
    ASSERT_TRUE(sender.try_send(1));
    ASSERT_TRUE(copy.try_send(2));
    { auto gone = std::move(sender); }
    { auto gone = std::move(copy); }
    EXPECT_EQ(runtime.block_on(receiver.receive()), 1);
    EXPECT_EQ(runtime.block_on(receiver.receive()), 2);
    // Both senders are gone and the buffer is empty, so receive yields nullopt; the second call
    // checks that this repeats.
    EXPECT_EQ(runtime.block_on(receiver.receive()), std::nullopt);
    EXPECT_EQ(runtime.block_on(receiver.receive()), std::nullopt);

    // A receive under way wakes when the last sender goes, at whatever stage it is.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto [tx, rx] = make_bounded_channel<int>(runtime.executor(), 4);
        // rx is taken by reference, so it must outlive the task; the join before the round ends
        // keeps that true.
        auto waiting = spawn_task(runtime.executor(), "", [](BoundedReceiver<int>& r) -> Task<void> {
            EXPECT_EQ(co_await r.receive(), std::nullopt);
        }(rx));
        EXPECT_FALSE(waiting.finished());
        { auto gone = std::move(tx); }
        ASSERT_EQ(runtime.block_on(waiting.join()), TaskOutcome::Succeeded);
    }
}

// A supervisor races its command receive against other events; a value that arrives just as the
// other event wins must still be read later.
TEST(BoundedChannelTest, ReceiveRacedAgainstOtherEventsLosesNoValue) {
    Runtime runtime(4);
    constexpr int kValues = 2000;
    auto [sender, receiver] = make_bounded_channel<int>(runtime.executor(), 8);
    // The producer is a plain thread outside the runtime with its own sender copy; the original is
    // dropped below, so this copy is the last sender and its destruction closes the channel.
    std::thread producer([tx = sender] {
        for (int i = 0; i < kValues; ++i) {
            // try_send fails while all 8 slots are full; spinning with yield keeps the values in
            // order without blocking.
            while (!tx.try_send(i)) {
                std::this_thread::yield();
            }
        }
    });
    { auto gone = std::move(sender); }
    std::vector<int> got;
    auto consumer =
        spawn_task(runtime.executor(), "consumer", [](BoundedReceiver<int>& rx, std::vector<int>& out) -> Task<void> {
            for (;;) {
                // Each pass races a receive against a bare post; when the post wins (index 1) the
                // loop simply retries, and any value the cancelled receive was about to take must
                // still be in the channel.
                auto first = co_await (rx.receive() || boost::asio::post(boost::asio::use_awaitable));
                if (first.index() == 0) {
                    auto value = std::get<0>(first);
                    // nullopt arrives only after the producer's sender is gone and every value was
                    // read.
                    if (!value) {
                        co_return;
                    }
                    out.push_back(*value);
                }
            }
        }(receiver, got));
    EXPECT_EQ(runtime.block_on(consumer.join()), TaskOutcome::Succeeded);
    producer.join();
    // A lost value would leave fewer than kValues entries or a gap in the 0-to-1999 sequence
    // checked below.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

}  // namespace
}  // namespace tarnwick
