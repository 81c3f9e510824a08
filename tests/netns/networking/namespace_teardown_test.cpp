// Leftovers of an earlier run under the same slot are cleared before set-up, and teardown removes
// the slot's objects and nothing else.
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <optional>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "config/config.hpp"
#include "netlink_test_support.hpp"
#include "networking/namespace_network.hpp"

namespace tarnwick::networking {
namespace {

using namespace tarnwick::networking::testing;
using Lines = std::vector<std::string>;

// Checks the complete state of slot 1 and pings both namespace addresses. A duplicate object left
// over would show up as an extra line.
void expect_slot_one_exactly() {
    EXPECT_EQ(files_in("/run/netns"), (Lines{"twns-1"}));
    EXPECT_EQ(link_names(), (Lines{"lo", "twh1"}));
    EXPECT_EQ(brief({"addr", "show", "dev", "twh1"}), (Lines{"twh1 UP 10.200.1.1/24 fd00:c7:1::1/64"}));
    EXPECT_EQ(brief({"-n", "twns-1", "addr"}),
              (Lines{"lo UNKNOWN 127.0.0.1/8 ::1/128", "twn1 UP 10.200.1.2/24 fd00:c7:1::2/64"}));
    EXPECT_EQ(lines(run_ip({"route", "show", "table", "1001"})),
              (Lines{"default via 10.200.1.2 dev twh1 proto static"}));
    EXPECT_EQ(lines(run_ip({"-6", "route", "show", "table", "1001"})),
              (Lines{"default via fd00:c7:1::2 dev twh1 proto static metric 1024 pref medium"}));
    EXPECT_EQ(lines(run_ip({"rule", "show", "pref", "10001"})), (Lines{"10001:\tfrom all fwmark 0x1001 lookup 1001"}));
    EXPECT_EQ(lines(run_ip({"-6", "rule", "show", "pref", "10001"})),
              (Lines{"10001:\tfrom all fwmark 0x1001 lookup 1001"}));
    EXPECT_TRUE(ping(IpAddress::from_str("10.200.1.2")));
    EXPECT_TRUE(ping(IpAddress::from_str("fd00:c7:1::2")));
}

class NamespaceTeardownTest : public ::testing::Test {
protected:
    boost::asio::io_context io_;
    NetlinkHandle host_ = NetlinkHandle::open(io_.get_executor());
};

// name labels the case, and leave builds the leftover state before setup runs.
struct Leftovers {
    const char* name;
    std::function<void(boost::asio::io_context&, const NetlinkHandle&)> leave;
};

// gtest prints the parameter by its name instead of as raw bytes.
void PrintTo(const Leftovers& leftovers, std::ostream* out) { *out << leftovers.name; }

class NamespaceLeftoversTest : public NamespaceTeardownTest, public ::testing::WithParamInterface<Leftovers> {};

TEST_P(NamespaceLeftoversTest, SetupAfterACrashSucceeds) {
    // Built before the log capture, so only records of the setup under test are searched.
    GetParam().leave(io_, host_);
    LogCapture log;
    NamespaceNetwork network(app("alpha", 1), host_);
    run_coroutine(io_, network.setup());
    expect_slot_one_exactly();
    bool removed = false;
    for (const auto& record : log.take()) {
        // The "removed" message shows setup removed the earlier namespace before building a new
        // one.
        removed = removed || record.message == "app=alpha namespace twns-1 removed";
    }
    EXPECT_TRUE(removed);
}

const Leftovers kLeftovers[] = {
    {"an_earlier_run_and_a_second_copy_of_its_rules",
     [](boost::asio::io_context& io, const NetlinkHandle& host) {
         // Set up and dropped without a teardown, as a crash leaves it.
         {
             NamespaceNetwork crashed(app("alpha", 1), host);
             run_coroutine(io, crashed.setup());
         }
         // A second rule at the same priority, differing only by iif lo, gives two rules at pref
         // 10001. After setup, exactly one must remain.
         run_ip({"rule", "add", "fwmark", "4097", "table", "1001", "pref", "10001", "iif", "lo"});
         run_ip({"-6", "rule", "add", "fwmark", "4097", "table", "1001", "pref", "10001", "iif", "lo"});
         EXPECT_EQ(lines(run_ip({"rule", "show", "pref", "10001"})).size(), 2u);
     }},
    {"a_stale_namespace_file_and_objects_made_by_hand",
     [](boost::asio::io_context&, const NetlinkHandle&) {
         // The file stays when its mount is gone, as after a reboot without a clean shutdown.
         const int fd = ::open("/run/netns/twns-1", O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         ::close(fd);
         // Made by hand, both veth ends stay on the host and no namespace is mounted. Setup must
         // clear them and build its own.
         run_ip({"link", "add", "twh1", "type", "veth", "peer", "name", "twn1"});
         run_ip({"link", "set", "twh1", "up"});
         run_ip({"addr", "add", "10.200.1.1/24", "dev", "twh1"});
         run_ip({"route", "add", "default", "via", "10.200.1.2", "dev", "twh1", "onlink", "table", "1001"});
         run_ip({"-6", "route", "add", "default", "via", "fd00:c7:1::2", "dev", "twh1", "onlink", "table", "1001"});
         run_ip({"rule", "add", "fwmark", "4097", "table", "1001", "pref", "10001"});
         run_ip({"-6", "rule", "add", "fwmark", "4097", "table", "1001", "pref", "10001"});
     }},
};

// Each instance is named by its case, e.g.
// SetupAfterACrashSucceeds/a_stale_namespace_file_and_objects_made_by_hand.
INSTANTIATE_TEST_SUITE_P(Leftovers, NamespaceLeftoversTest, ::testing::ValuesIn(kLeftovers),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A rule with the slot's priority and mark but another table stays, and so do routes of the slot's
// table that are not its default routes via the namespace.
TEST_F(NamespaceTeardownTest, KeepsWhatIsNotTheSlots) {
    // Slot 3: mark 4099 (0x1003), table 1003, priority 10003.
    NamespaceNetwork network(app("gamma", 3), host_);
    run_coroutine(io_, network.setup());
    run_ip({"link", "add", "tsta", "type", "veth", "peer", "name", "tstb"});
    run_ip({"link", "set", "tsta", "up"});
    run_ip({"link", "set", "tstb", "up"});
    // Same priority and mark as the slot, but table 2000.
    run_ip({"rule", "add", "fwmark", "4099", "table", "2000", "pref", "10003"});
    run_ip({"-6", "rule", "add", "fwmark", "4099", "table", "2000", "pref", "10003"});
    // Same priority and table, but mark 4100 (0x1004).
    run_ip({"rule", "add", "fwmark", "4100", "table", "1003", "pref", "10003"});
    run_ip({"route", "add", "default", "via", "10.250.0.9", "dev", "tsta", "onlink", "table", "1003", "metric", "7"});
    // Via the namespace end, but not a default route.
    run_ip({"route", "add", "10.99.0.0/16", "via", "10.200.3.2", "dev", "tsta", "onlink", "table", "1003"});
    run_ip({"-6", "route", "add", "default", "via", "fd00:99::9", "dev", "tsta", "onlink", "table", "1003", "metric",
            "7"});
    run_ip({"-6", "route", "add", "fd00:99::/64", "via", "fd00:c7:3::2", "dev", "twh3", "table", "1003"});

    // Both cleanups run directly, before teardown, and must keep every object added above.
    run_coroutine(io_, network.cleanup_rule());
    run_coroutine(io_, network.cleanup_routes());

    const Lines rules{"10003:\tfrom all fwmark 0x1003 lookup 2000", "10003:\tfrom all fwmark 0x1004 lookup 1003"};
    EXPECT_EQ(lines(run_ip({"rule", "show", "pref", "10003"})), rules);
    // Only the table-2000 rule exists in IPv6, since no IPv6 rule with mark 4100 was added.
    EXPECT_EQ(lines(run_ip({"-6", "rule", "show", "pref", "10003"})), (Lines{rules[0]}));
    const Lines routes{"default via 10.250.0.9 dev tsta metric 7 onlink",
                       "10.99.0.0/16 via 10.200.3.2 dev tsta onlink"};
    EXPECT_EQ(lines(run_ip({"route", "show", "table", "1003"})), routes);
    EXPECT_EQ(lines(run_ip({"-6", "route", "show", "table", "1003"})),
              (Lines{"fd00:99::/64 via fd00:c7:3::2 dev twh3 metric 1024 pref medium",
                     "default via fd00:99::9 dev tsta metric 7 onlink pref medium"}));

    // Teardown removes the slot's namespace and links but leaves the added links and the IPv4
    // rules and routes.
    run_coroutine(io_, network.teardown());
    EXPECT_TRUE(files_in("/run/netns").empty());
    EXPECT_EQ(link_names(), (Lines{"lo", "tsta", "tstb"}));
    EXPECT_EQ(lines(run_ip({"rule", "show", "pref", "10003"})), rules);
    EXPECT_EQ(lines(run_ip({"route", "show", "table", "1003"})), routes);
}

// Nothing to remove: only debug records, and teardown returns normally.
TEST_F(NamespaceTeardownTest, OfNothingLogsOnlyAtDebug) {
    LogCapture log;
    NamespaceNetwork network(app("delta", 5), host_);
    run_coroutine(io_, network.teardown());
    const auto records = log.take();
    // With nothing set up, the single record is the failed host-veth lookup, at debug.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "tarnwick_core::networking");
    EXPECT_EQ(records[0].message,
              "app=delta cannot query host veth twh5: cannot query link twh5: No such device (os error 19)");
}

// Without CAP_NET_ADMIN the kernel answers every change with an error but still dumps: each refused
// deletion is logged at debug and teardown goes on, to the namespace at last.
template <typename Fn>
void run_without_net_admin(Fn&& fn) {
    // The thread is joined before returning, so capturing fn by reference stays valid. An ASSERT
    // failure only returns from the lambda and is recorded on the test.
    std::thread([&] {
        // Capabilities are per thread; this one ends right after.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // Capability n lives in word n/32 at bit n%32. Only the effective set loses CAP_NET_ADMIN.
        data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        fn();
    }).join();
}

TEST_F(NamespaceTeardownTest, GoesOnPastRefusedDeletions) {
    // A separate object for the same slot tears down what built made, with no state of its own.
    NamespaceNetwork built(app("epsilon", 6), host_);
    run_coroutine(io_, built.setup());

    LogCapture log;
    NamespaceNetwork network(app("epsilon", 6), host_);
    run_without_net_admin([&] { run_coroutine(io_, network.teardown()); });
    Lines debug;
    Lines info;
    for (const auto& record : log.take()) {
        (record.level == log::Level::Debug ? debug : info).push_back(record.message);
    }
    const std::string refused = ": Operation not permitted (os error 1)";
    // The deletions are tried in this order, each refusal logged at debug, without stopping
    // teardown.
    EXPECT_EQ(debug,
              (Lines{"app=epsilon cannot delete IPv4 rule" + refused, "app=epsilon cannot delete IPv6 rule" + refused,
                     "app=epsilon cannot delete IPv4 route" + refused, "app=epsilon cannot delete IPv6 route" + refused,
                     "app=epsilon cannot delete host veth twh6" + refused}));
    // The namespace is still removed, and the host veth stays, as the link list shows.
    EXPECT_EQ(info, (Lines{"app=epsilon namespace twns-6 removed"}));
    EXPECT_TRUE(files_in("/run/netns").empty());
    EXPECT_EQ(link_names(), (Lines{"lo", "twh6"}));
}

}  // namespace
}  // namespace tarnwick::networking
