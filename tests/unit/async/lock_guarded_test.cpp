/*
 * Tests of LockGuarded that check that the guard returned by lock(), the callback form with() in
 * its mutable and const forms, and try_lock() all take the same lock. A guard holds the lock until
 * it leaves scope.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "async/lock_guarded.hpp"

namespace tarnwick {
namespace {

// Threads changing one value through every way in, never seeing it half changed.
TEST(LockGuardedTest, EveryWayInHoldsTheLock) {
    struct Pair {
        long first = 0;
        long second = 0;  // always equal to first outside the lock
    };
    LockGuarded<Pair> guarded;
    long torn = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&guarded, &torn, t] {
            for (int i = 0; i < 5000; ++i) {
                // (i + t) % 2 switches the way in on each iteration and differs between
                // neighbouring threads, so lock() and with() users overlap all the time.
                if ((i + t) % 2 == 0) {
                    auto pair = guarded.lock();
                    ++pair->first;
                    ++pair->second;
                } else {
                    guarded.with([](Pair& pair) {
                        ++pair.first;
                        ++pair.second;
                    });
                }
                const LockGuarded<Pair>& reader = guarded;
                // The const reference picks the const overload of with. A mismatch is counted
                // under the lock, so torn is never written by two threads at once.
                if (reader.with([](const Pair& pair) { return pair.first != pair.second; })) {
                    guarded.with([&torn](Pair&) { ++torn; });
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn, 0);
    // 8 threads each add one per iteration for 5000 iterations, so first ends at 40000.
    EXPECT_EQ(guarded.lock()->first, 8 * 5000);
}

TEST(LockGuardedTest, TryLockFailsWhileHeldAndTheHolderReleasesOnItsEnd) {
    LockGuarded<std::string> text("old");
    {
        auto held = text.lock();
        *held = "new";
        // Another thread must make the attempt, because held belongs to this one. try_lock has to
        // fail while held is in scope.
        std::thread other([&text] { EXPECT_FALSE(text.try_lock()); });
        other.join();
    }
    auto again = text.try_lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, "new");
    EXPECT_EQ((*again)->size(), 3u);
}

}  // namespace
}  // namespace tarnwick
