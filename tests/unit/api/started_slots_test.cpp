// Reloads after a replaced configuration: stored apps onto the slots of the namespaces start-up built.
#include <gtest/gtest.h>
#include <set>

#include "api/started_slots.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::api {
namespace {

using tarnwick::testing::LogCapture;
using tarnwick::testing::LogRecord;

config::NamespaceConfig app(std::string name, std::uint16_t slot) {
    return config::NamespaceConfig{.name = std::move(name), .command = "/bin/true", .index = slot};
}

TEST(StartedSlotsTest, StartUpSlotsOfTheAppsThatRun) {
    config::Config startup;
    startup.apps = {app("a", 1), app("b", 2), app("c", 3)};
    const std::set<std::string> running = {"a", "c"};  // b's namespace failed to set up
    EXPECT_EQ(started_slots_of(startup, running), (StartedSlots{{"a", 1}, {"c", 3}}));
}

TEST(StartedSlotsTest, ReorderedAppsKeepTheirNamespacesAndNewOnesAreLeftOut) {
    const StartedSlots started = {{"a", 1}, {"b", 2}};
    // After a replacement that put a new app first and swapped a and b.
    std::vector<config::NamespaceConfig> stored = {app("new", 1), app("b", 2), app("a", 3)};
    stored[2].domains = {"a.example"};
    LogCapture capture;

    const auto mapped = onto_started_slots(stored, started);

    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].name, "b");
    EXPECT_EQ(mapped[0].index, 2);
    EXPECT_EQ(mapped[1].name, "a");
    EXPECT_EQ(mapped[1].index, 1);
    EXPECT_EQ(mapped[1].domains, std::vector<std::string>{"a.example"});
    EXPECT_EQ(capture.records(),
              (std::vector<LogRecord>{{log::Level::Warn, "tarnwick_core::api",
                                       "app=new has no running namespace; its rules stay out of nftables until the "
                                       "next start"}}));
}

TEST(StartedSlotsTest, NothingStartedLeavesEveryAppOut) {
    LogCapture capture;
    EXPECT_TRUE(onto_started_slots({app("a", 1), app("b", 2)}, {}).empty());
    EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::api
