// Finding the compatibility rules an earlier run left: which slots a chain listing names, and the
// listings asked of iptables (a stand-in here).
#include <gtest/gtest.h>
#include <set>

#include "async/process_signals.hpp"
#include "netfilter/iptables_leftovers.hpp"
#include "support/log_capture.hpp"
#include "unit/netfilter/fake_tools.hpp"

namespace tarnwick::netfilter {
namespace {

using Slots = std::set<std::uint16_t>;
using Words = std::vector<std::string>;

// Each case hands one iptables -S listing to the parser and compares the set of slots it names.
// Judging by the cases, a slot is named by twhN after -i or -o, or by 10.200.N.2/32 after -s. So
// the first case yields 6 from the link rules and 7 from the masquerade source.
TEST(IptablesLeftovers, SlotsNamedInAListing) {
    struct Case {
        const char* name;
        const char* listing;
        Slots slots;
    };
    const Case cases[] = {
        {"the three compatibility rules",
         "-P FORWARD ACCEPT\n"
         "-A FORWARD -i twh6 -j ACCEPT\n"
         "-A FORWARD -o twh6 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
         "-A POSTROUTING -s 10.200.7.2/32 -j MASQUERADE\n",
         {6, 7}},
        {"an administrator's rule naming a slot's link counts too", "-A FORWARD -i twh9 -p tcp -j DROP\n", {9}},
        {"look-alike links",
         "-A FORWARD -i twh1x -j ACCEPT\n-A FORWARD -o twh06 -j ACCEPT\n-A FORWARD -i twh251\n",
         {}},
        {"other addresses",
         "-A POSTROUTING -s 10.200.6.0/24 -j MASQUERADE\n"
         "-A POSTROUTING -s 10.200.6.1/32 -j MASQUERADE\n"
         "-A POSTROUTING -s 10.201.6.2/32 -j MASQUERADE\n"
         "-A POSTROUTING -s 10.200.0.2/32 -j MASQUERADE\n"
         "-A POSTROUTING -s 10.200.251.2/32 -j MASQUERADE\n"
         "-A POSTROUTING -s 10.200.6.2 -j MASQUERADE\n"
         "-A POSTROUTING -d 10.200.6.2/32 -j MASQUERADE\n",
         {}},
        {"a word at the end of a line names nothing", "-A FORWARD -i\n-A FORWARD -s\n", {}},
        {"tabs, carriage returns, no final line feed", "-A\tFORWARD\t-i\ttwh3\r\n-A FORWARD -o twh4", {3, 4}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        // All cases share one assertion, so the case name goes into any failure message to show
        // which listing failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slots_named_in_iptables_listing(c.listing), c.slots);
    }
}

// Slot 10 shows the three spellings: decimal in the link name and in the third IPv4 byte,
// hexadecimal a in the third IPv6 group.
TEST(IptablesLeftovers, EntryOfASlot) {
    const auto entry = nat_entry_for_slot(10);
    EXPECT_EQ(entry.host_veth, "twh10");
    EXPECT_EQ(entry.ns_ipv4.to_string(), "10.200.10.2");
    EXPECT_EQ(entry.ns_ipv6.to_string(), "fd00:c7:a::2");
}

class IptablesListingTest : public ::testing::Test {
protected:
    // Runs once, before the suite's first test, so its effect holds for every test here rather
    // than being set per fixture.
    static void SetUpTestSuite() { ignore_sigpipe(); }

    testing::FakeTools tools;  // first: the runtime's threads start with PATH already set
    // Captures down to Debug, so even quiet notes about failed listings show up in records().
    testing::LogCapture capture{log::Level::Debug};
    Runtime runtime{2};
};

TEST_F(IptablesListingTest, ListsTheTwoChainsOfTheCompatibilityRules) {
    tools.standard_output("-A FORWARD -i twh6 -j ACCEPT\n");
    EXPECT_EQ(runtime.block_on(slots_named_by_iptables_rules()), Slots{6});
    // Asserted, not expected, so the args() reads below never run against run files that were not
    // written.
    ASSERT_EQ(tools.calls(), 3);
    EXPECT_EQ(tools.args(1), (Words{"iptables", "--version"}));
    EXPECT_EQ(tools.args(2), (Words{"iptables", "-t", "filter", "-S", "FORWARD"}));
    EXPECT_EQ(tools.args(3), (Words{"iptables", "-t", "nat", "-S", "POSTROUTING"}));
    EXPECT_TRUE(capture.records().empty());
}

// Run 2 is the filter FORWARD listing. Its failure is logged at Debug with the trailing newline of
// stderr dropped, and run 3 still lists nat POSTROUTING, which gives slot 8.
TEST_F(IptablesListingTest, AFailedListingAddsNothing) {
    tools.standard_output("-A POSTROUTING -s 10.200.8.2/32 -j MASQUERADE\n");
    tools.exit_code(2, 1);
    tools.standard_error(2, "iptables: No chain/target/match by that name.\n");
    EXPECT_EQ(runtime.block_on(slots_named_by_iptables_rules()), Slots{8});
    EXPECT_EQ(capture.records(), (std::vector<testing::LogRecord>{
                                     {log::Level::Debug, "tarnwick_core::networking",
                                      "cannot list iptables chain filter.FORWARD: iptables: No chain/target/match by "
                                      "that name."}}));
}

// The temporary directory is the whole search path, so removing the script leaves no iptables to
// find: no run starts, the calls file is never written and calls() falls back to 0.
TEST_F(IptablesListingTest, NoIptablesNoListing) {
    tools.remove("iptables");
    EXPECT_EQ(runtime.block_on(slots_named_by_iptables_rules()), Slots{});
    EXPECT_EQ(tools.calls(), 0);
}

}  // namespace
}  // namespace tarnwick::netfilter
