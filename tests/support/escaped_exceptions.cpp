/*
 * Counts error records from the core target that begin with the escaped-exception prefix, in one
 * process-wide atomic counter. look_at does the counting, watching puts it in front of any sink,
 * and install_watching_logger installs it on its own. The listener empties the counter when a test
 * starts and expects it to be zero when that test ends.
 */
#include "support/escaped_exceptions.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string_view>
#include <utility>

namespace tarnwick::testing {
namespace {

constexpr std::string_view kEscapedPrefix = "runtime thread caught an escaped exception: ";

// Relaxed order is enough because the counter is read for its own value and no other data is
// passed through it.
std::atomic<std::size_t> escaped{0};

void look_at(log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Error && target == log::target::core && message.starts_with(kEscapedPrefix)) {
        escaped.fetch_add(1, std::memory_order_relaxed);
    }
}

class EscapedExceptionListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        // Drops records counted between tests, so a record left over from an earlier test cannot
        // fail this one.
        take_escaped_exceptions();
        install_watching_logger();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        // Taking the count also resets it. For example, two records during a test fail it with 2
        // and leave 0 for the next test.
        EXPECT_EQ(take_escaped_exceptions(), 0u)
            << "an exception escaped to a runtime thread during this test (its record: \"" << kEscapedPrefix
            << "...\")";
    }
};

}  // namespace

log::Sink watching(log::Sink sink) {
    return [sink = std::move(sink)](log::Level level, std::string_view target, std::string_view message) {
        look_at(level, target, message);
        sink(level, target, message);
    };
}

void install_watching_logger() { log::install({.threshold = log::Level::Error, .sink = look_at}); }

std::size_t take_escaped_exceptions() { return escaped.exchange(0, std::memory_order_relaxed); }

void watch_for_escaped_exceptions() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EscapedExceptionListener);
}

}  // namespace tarnwick::testing
