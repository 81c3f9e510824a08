/*
 * Runs one store from several threads, and against a write lock held by a second connection. In
 * the first test four jthreads add fifty domains each through their own copy of the store, with
 * searches between the writes. Each domain adds a bare and a wildcard row, so 4 × 50 × 2 = 400
 * rows must result. The second test holds an immediate transaction on a raw connection for 300 ms
 * and expects add_rules to wait for it rather than fail.
 */
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include "rules_test_support.hpp"

namespace tarnwick::rules {
namespace {

using namespace std::chrono_literals;

TEST(RulesStoreConcurrencyTest, CopiesOnManyThreadsShareTheOneConnectionSafely) {
    TempDir dir;
    const auto store = RulesStore::open(dir / "rules.sqlite3");
    constexpr int kThreads = 4;
    constexpr int kRulesPerThread = 50;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each lambda owns its own copy of the store.
        threads.emplace_back([copy = store, t] {
            for (int i = 0; i < kRulesPerThread; ++i) {
                copy.add_rules("app", RuleKind::Domains, {fmt::format("t{}-{}.com", t, i)});
                copy.list_page("app", RuleKind::Domains, 0, 10, std::string_view("t"));
            }
        });
    }
    // Clearing the vector joins every jthread, so all writes have finished before the count.
    threads.clear();
    // A limit of 0 returns no items, but total still counts every row.
    const auto page = store.list_page("app", RuleKind::Domains, 0, 0, std::nullopt);
    EXPECT_EQ(page.total, std::uint64_t{kThreads * kRulesPerThread * 2});
}

TEST(RulesStoreConcurrencyTest, WaitsForAnotherProcessesWriteLock) {
    TempDir dir;
    const auto db = dir / "rules.sqlite3";
    const auto store = RulesStore::open(db);
    RawDb other(db);
    // BEGIN IMMEDIATE takes the write lock at once, so the store's insert cannot finish before the
    // COMMIT in the other thread.
    other.exec("BEGIN IMMEDIATE");
    std::jthread release([&] {
        std::this_thread::sleep_for(300ms);
        other.exec("COMMIT");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.add_rules("app", RuleKind::Ips, {"10.0.0.1"}).total, 1U);
    // The sleep starts before start is taken, so the bound is a little under 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

}  // namespace
}  // namespace tarnwick::rules
