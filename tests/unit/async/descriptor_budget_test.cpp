/*
 * Checks how DescriptorBudget::for_limit splits an open-files limit into DNS query and API
 * connection counts. Also checks that raise_open_files_limit lifts the process's soft
 * RLIMIT_NOFILE to its hard limit, logs that once at debug level, and says nothing when there is
 * nothing to raise.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "async/descriptor_budget.hpp"
#include "async/open_files_limit.hpp"
#include "support/log_capture.hpp"

namespace tarnwick {
namespace {

TEST(DescriptorBudgetTest, SharesWhatTheReserveLeaves) {
    struct Case {
        std::uint64_t limit;
        std::size_t dns;
        std::size_t api;
    };
    const Case cases[] = {
        {1024, 672, 224},         // a service's default soft limit
        {65536, 49056, 16352},    // a common hard limit
        {1048576, 49056, 16352},  // counted only up to 65,536
        {4096, 2976, 992},
        {256, 96, 32},
        {200, 64, 18},  // the DNS minimum
        {128, 64, 16},  // nothing left over: both minimums
        {0, 64, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // The budget carries the given limit back unchanged, including 0 and limits past the point
        // where the shares stop growing.
        const auto budget = DescriptorBudget::for_limit(c.limit);
        EXPECT_EQ(budget.open_files_limit, c.limit);
        EXPECT_EQ(budget.dns_queries, c.dns);
        EXPECT_EQ(budget.api_connections, c.api);
    }
}

// A failing getrlimit is recorded as a test failure, but the zeroed struct is still returned.
rlimit open_files() {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit;
}

TEST(OpenFilesLimitTest, RaisesTheSoftLimitToTheHardOne) {
    const auto original = open_files();
    // The soft limit must go down to 64 below the hard limit, so that raising it has something to
    // do.
    if (original.rlim_max <= 64) {
        GTEST_SKIP() << "hard limit too low to lower the soft one below it";
    }
    rlimit lowered = original;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    testing::LogCapture log;
    EXPECT_EQ(raise_open_files_limit(), original.rlim_max);
    EXPECT_EQ(open_files().rlim_cur, original.rlim_max);
    EXPECT_EQ(
        log.records(),
        (std::vector<testing::LogRecord>{{log::Level::Debug, std::string(log::target::core),
                                          fmt::format("open files limit raised from 64 to {}", original.rlim_max)}}));
    // Already raised: nothing to do, nothing to say.
    log.clear();
    EXPECT_EQ(raise_open_files_limit(), original.rlim_max);
    EXPECT_TRUE(log.records().empty());
    // Restores the limits read at the start, so later tests in the same process see them
    // unchanged.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace tarnwick
