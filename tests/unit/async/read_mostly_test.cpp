/*
 * Tests of ReadMostly: readers get a pointer to the current value inside read() while publish()
 * swaps in another. Each Pair counts itself in alive, so the tests can see when a replaced value
 * is destroyed. That is not while a reader is still inside read(), but on a later publish once
 * readers have left. The destructor writes -1 and -2 over the halves, so a reader still looking at
 * a destroyed value would see them disagree.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "async/read_mostly.hpp"

namespace tarnwick {
namespace {

// A value whose two halves must agree and that counts how many of its kind are alive.
struct Pair {
    Pair(int value, std::atomic<int>& alive) : first(value), second(value), alive_(alive) { alive_.fetch_add(1); }
    ~Pair() {
        first = -1;
        second = -2;
        alive_.fetch_sub(1);
    }
    int first;
    int second;
    std::atomic<int>& alive_;
};

TEST(ReadMostly, AReplacedValueLivesUntilItsLastReaderLeavesAndGoesWithTheNextPublish) {
    std::atomic<int> alive{0};
    ReadMostly<Pair> published;
    // Before the first publish, read passes a null pointer.
    EXPECT_TRUE(published.read([](const Pair* now) { return now == nullptr; }));
    published.publish(std::make_unique<const Pair>(1, alive));

    std::latch inside(1);
    std::latch leave(1);
    std::jthread reader([&] {
        published.read([&](const Pair* now) {
            inside.count_down();
            leave.wait();
            EXPECT_EQ(now->first, 1);
            EXPECT_EQ(now->second, 1);
        });
    });
    inside.wait();
    // The reader still holds value 1, so after these two publishes values 1 and 2 both wait as
    // retired (retired() is 2) and all three Pairs are alive.
    published.publish(std::make_unique<const Pair>(2, alive));
    published.publish(std::make_unique<const Pair>(3, alive));
    EXPECT_EQ(published.retired(), 2u);
    EXPECT_EQ(alive.load(), 3);
    EXPECT_EQ(published.read([](const Pair* now) { return now->first; }), 3);
    leave.count_down();
    reader.join();
    // The reader has left, so this publish destroys both retired values, and publishing null also
    // drops the current value 3, which brings alive down to 0.
    published.publish(nullptr);
    EXPECT_EQ(published.retired(), 0u);
    EXPECT_EQ(alive.load(), 0);
}

TEST(ReadMostly, ReadersOnManyThreadsOnlyEverSeeWholeValues) {
    std::atomic<int> alive{0};
    {
        ReadMostly<Pair> published;
        published.publish(std::make_unique<const Pair>(0, alive));
        std::atomic<bool> stop{false};
        std::atomic<long> reads{0};
        std::vector<std::jthread> readers;
        for (int t = 0; t < 8; ++t) {
            readers.emplace_back([&] {
                int last = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto seen = published.read([](const Pair* now) {
                        EXPECT_EQ(now->first, now->second);
                        return now->first;
                    });
                    // One writer publishes in ascending order.
                    EXPECT_GE(seen, last);
                    last = seen;
                    reads.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        // Publishing goes on past 20000 until the readers together have done at least 1000 reads,
        // so the race is exercised even when reader threads start late.
        for (int value = 1; value <= 20000 || reads.load() < 1000; ++value) {
            published.publish(std::make_unique<const Pair>(value, alive));
        }
        stop = true;
        // Clearing the vector joins every reader, so none is inside read() at the next publish.
        readers.clear();
        // With no readers left, this publish frees everything retired and leaves only -3 alive.
        // The end of the scope destroys published and, with it, that last value.
        published.publish(std::make_unique<const Pair>(-3, alive));
        EXPECT_EQ(published.retired(), 0u);
        EXPECT_EQ(alive.load(), 1);
    }
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace tarnwick
