// Finding the slots an earlier run left, from what the kernel holds, and only those: an
// administrator's names and rules that look like the daemon's are not taken for its own.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <set>

#include "netlink_test_support.hpp"
#include "networking/leftover_slots.hpp"
#include "networking/namespace_network.hpp"
#include "networking/netns.hpp"

namespace tarnwick::networking {
namespace {

using namespace tarnwick::networking::testing;
using Lines = std::vector<std::string>;
using Slots = std::set<std::uint16_t>;

// Objects of the daemon's kinds under names and numbers that are not a slot's.
void make_look_alikes() {
    for (const char* name : {"twns-01", "twns-foo", "twns-251", "twns-0"}) {
        NamedNamespace::create(name);
    }
    run_ip({"link", "add", "twh1x", "type", "veth", "peer", "name", "twh06"});
    run_ip({"link", "set", "twh1x", "up"});
    run_ip({"link", "set", "twh06", "up"});
    run_ip({"addr", "add", "10.200.20.1/24", "dev", "twh1x"});
    // A rule of slot 5's priority and mark into another table, and one of no slot's numbers.
    run_ip({"rule", "add", "fwmark", "0x1005", "table", "2000", "pref", "10005"});
    run_ip({"-6", "rule", "add", "fwmark", "0x1005", "table", "1006", "pref", "10006"});
    run_ip({"rule", "add", "fwmark", "0x10fb", "table", "1251", "pref", "10251"});
    // Routes of table 1020 that are no default route via slot 20's namespace address.
    run_ip({"route", "add", "192.0.2.0/24", "via", "10.200.20.2", "table", "1020"});
    run_ip({"route", "add", "198.51.100.0/24", "via", "10.200.20.3", "table", "1020"});
}

Lines look_alikes() {
    Lines seen = files_in("/run/netns");
    for (const auto& name : link_names()) {
        seen.push_back(name);
    }
    for (const auto& line : lines(run_ip({"rule", "show"}))) {
        seen.push_back(line);
    }
    for (const auto& line : lines(run_ip({"-6", "rule", "show"}))) {
        seen.push_back(line);
    }
    for (const auto& line : lines(run_ip({"route", "show", "table", "1020"}))) {
        seen.push_back(line);
    }
    return seen;
}

TEST(LeftoverSlots, FoundFromEachKindOfObjectAndClearedAlone) {
    boost::asio::io_context io;
    const auto host = NetlinkHandle::open(io.get_executor());
    make_look_alikes();
    const auto before = look_alikes();
    ASSERT_EQ(run_coroutine(io, find_slots_on_host(host)), Slots{});

    // Whole slots, as a crashed run leaves them.
    for (const std::uint16_t slot : {std::uint16_t{3}, std::uint16_t{250}}) {
        NamespaceNetwork crashed(app("crashed", slot), host);
        run_coroutine(io, crashed.setup());
    }
    // Parts of slots: a namespace alone, a link alone, a rule of one family alone, a route alone.
    NamedNamespace::create("twns-7");
    run_ip({"link", "add", "twh8", "type", "veth", "peer", "name", "twn8"});
    run_ip({"-6", "rule", "add", "fwmark", "0x1009", "table", "1009", "pref", "10009"});
    run_ip({"route", "add", "default", "via", "10.200.20.2", "table", "1020"});

    const auto found = run_coroutine(io, find_slots_on_host(host));
    EXPECT_EQ(found, (Slots{3, 7, 8, 9, 20, 250}));

    for (const auto slot : found) {
        NamespaceNetwork leftover(app("(slot)", slot), host);
        run_coroutine(io, leftover.clear_leftovers());
    }
    EXPECT_EQ(run_coroutine(io, find_slots_on_host(host)), Slots{});
    EXPECT_EQ(look_alikes(), before);
}

}  // namespace
}  // namespace tarnwick::networking
