/*
 * Checks, for three slots, that each per-slot name, address, routing table, firewall mark and rule
 * priority is derived from the slot number alone. Names and IPv4 octets carry the slot in decimal,
 * but the IPv6 addresses carry it in hex in the third group, so slot 10 gives twh10 and
 * fd00:c7:a::1. The numbers are offsets: table 1000 + slot, mark 4096 + slot, priority 10000 +
 * slot.
 */
#include <gtest/gtest.h>

#include "networking/namespace_network_slot.hpp"

namespace tarnwick::networking {
namespace {

TEST(SlotLayout, EverythingFollowsFromTheSlot) {
    struct Case {
        std::uint16_t slot;
        const char* names[5];      // namespace, host veth, namespace veth, IPv4 set, IPv6 set
        const char* addresses[4];  // host and namespace IPv4, host and namespace IPv6
        std::uint32_t table, mark, priority;
    };
    const Case cases[] = {
        {3,
         {"twns-3", "twh3", "twn3", "dst4_3", "dst6_3"},
         {"10.200.3.1", "10.200.3.2", "fd00:c7:3::1", "fd00:c7:3::2"},
         1003,
         4099,
         10003},
        {10,
         {"twns-10", "twh10", "twn10", "dst4_10", "dst6_10"},
         {"10.200.10.1", "10.200.10.2", "fd00:c7:a::1", "fd00:c7:a::2"},
         1010,
         4106,
         10010},
        {7,
         {"twns-7", "twh7", "twn7", "dst4_7", "dst6_7"},
         {"10.200.7.1", "10.200.7.2", "fd00:c7:7::1", "fd00:c7:7::2"},
         1007,
         4103,
         10007},
    };
    // The trace tags each failure with its slot.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(namespace_name_for_slot(c.slot), c.names[0]);
        EXPECT_EQ(host_veth_for_slot(c.slot), c.names[1]);
        EXPECT_EQ(namespace_veth_for_slot(c.slot), c.names[2]);
        EXPECT_EQ(ipv4_set_for_slot(c.slot), c.names[3]);
        EXPECT_EQ(ipv6_set_for_slot(c.slot), c.names[4]);
        // Addresses are compared through to_string, so the IPv6 expectations use compressed text.
        EXPECT_EQ(host_ipv4_for_slot(c.slot).to_string(), c.addresses[0]);
        EXPECT_EQ(namespace_ipv4_for_slot(c.slot).to_string(), c.addresses[1]);
        EXPECT_EQ(host_ipv6_for_slot(c.slot).to_string(), c.addresses[2]);
        EXPECT_EQ(namespace_ipv6_for_slot(c.slot).to_string(), c.addresses[3]);
        EXPECT_EQ(app_table_for_slot(c.slot), c.table);
        EXPECT_EQ(app_mark_for_slot(c.slot), c.mark);
        EXPECT_EQ(app_rule_priority_for_slot(c.slot), c.priority);
    }
}

}  // namespace
}  // namespace tarnwick::networking
