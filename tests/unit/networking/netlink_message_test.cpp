// The requests byte for byte: header, flags, family header, attributes in their order.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "networking/netlink_message.hpp"

namespace tarnwick::networking {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes the message reports into an owned vector, so they can be compared and printed
// against an expected byte list.
Bytes built(const NetlinkMessage& message) {
    const auto bytes = message.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

IpAddress ip(const char* text) { return IpAddress::from_str(text); }

// Header fields: length, type, flags (little-endian), then zero sequence and port id.
#define NLMSG(len, type, flags) len, 0, 0, 0, type, 0, (flags)&0xff, (flags) >> 8, 0, 0, 0, 0, 0, 0, 0, 0

// One request case: name labels the generated test, build fills an empty message, and expected
// holds every byte of the result, padding included.
struct Case {
    const char* name;
    std::function<void(NetlinkMessage&)> build;
    Bytes expected;
};

// gtest calls this to print a parameter, so failures show the case name rather than its function
// and bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class NetlinkMessageTest : public ::testing::TestWithParam<Case> {};

TEST_P(NetlinkMessageTest, BuildsExactBytes) {
    NetlinkMessage message;
    GetParam().build(message);
    // A wrong nested length fails here. In create_veth each enclosing length counts its children:
    // the peer is 32 = 4 + 16 + 12, IFLA_INFO_DATA is 36 = 4 + 32, IFLA_LINKINFO is 48 = 4 + 8 +
    // 36, and the whole message is 92 = 16 + 16 + 12 + 48.
    EXPECT_EQ(built(message), GetParam().expected);
}

// get_link is 44 = 16 header + 16 ifinfomsg + 12 for IFLA_IFNAME, whose length 9 counts "twh3" and
// its NUL but not the 3 padding bytes. Flags are sums of bits: 0x605 = REQUEST 0x1 + ACK 0x4 +
// EXCL 0x200 + CREATE 0x400, 0x505 uses REPLACE 0x100 in place of EXCL, and 0x301 is REQUEST +
// DUMP 0x300. A high type byte of 0x80 is the nested flag. Values are little-endian, so table 1003
// = 0x3eb is eb 03 and priority 10003 = 0x2713 is 13 27.
const Case kCases[] = {
    {"get_link",
     [](NetlinkMessage& m) { build_get_link(m, "twh3"); },
     {NLMSG(44, 18, 0x001),  // RTM_GETLINK, NLM_F_REQUEST alone
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,  // ifinfomsg
      9,
      0,
      3,
      0,
      't',
      'w',
      'h',
      '3',
      0,
      0,
      0,
      0}},  // IFLA_IFNAME with its NUL
    {"create_veth",
     [](NetlinkMessage& m) { build_create_veth(m, "twh3", "twn3"); },
     {NLMSG(92, 16, 0x605),  // RTM_NEWLINK, REQUEST ACK EXCL CREATE
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      9,
      0,
      3,
      0,
      't',
      'w',
      'h',
      '3',
      0,
      0,
      0,
      0,  // IFLA_IFNAME
      48,
      0,
      18,
      0x80,  // IFLA_LINKINFO (nested)
      8,
      0,
      1,
      0,
      'v',
      'e',
      't',
      'h',  //   IFLA_INFO_KIND
      36,
      0,
      2,
      0x80,  //   IFLA_INFO_DATA (nested)
      32,
      0,
      1,
      0x80,  //     VETH_INFO_PEER (nested)
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,  //       the peer's ifinfomsg
      9,
      0,
      3,
      0,
      't',
      'w',
      'n',
      '3',
      0,
      0,
      0,
      0}},  //       its IFLA_IFNAME
    {"move_link",
     [](NetlinkMessage& m) { build_move_link(m, 7, 12); },
     {NLMSG(40, 19, 0x605),  // RTM_SETLINK, REQUEST ACK EXCL CREATE
      0,
      0,
      0,
      0,
      7,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,  // ifinfomsg, index 7
      8,
      0,
      28,
      0,
      12,
      0,
      0,
      0}},  // IFLA_NET_NS_FD
    {"set_link_up",
     [](NetlinkMessage& m) { build_set_link_up(m, 7); },
     {NLMSG(32, 19, 0x605), 0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},  // index, IFF_UP in flags and change
    {"delete_link",
     [](NetlinkMessage& m) { build_delete_link(m, 7); },
     {NLMSG(32, 17, 0x005),  // RTM_DELLINK, REQUEST ACK
      0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"add_ipv4_address",
     [](NetlinkMessage& m) { build_add_address(m, 7, ip("10.200.3.1"), 24); },
     {NLMSG(40, 20, 0x505),  // RTM_NEWADDR, REQUEST ACK REPLACE CREATE
      2,
      24,
      0,
      0,
      7,
      0,
      0,
      0,  // AF_INET /24, universe scope, index 7
      8,
      0,
      2,
      0,
      10,
      200,
      3,
      1,  // IFA_LOCAL
      8,
      0,
      1,
      0,
      10,
      200,
      3,
      1}},  // IFA_ADDRESS
    {"add_ipv6_address",
     [](NetlinkMessage& m) { build_add_address(m, 7, ip("fd00:c7:a::2"), 64); },
     {NLMSG(44, 20, 0x505),
      10,
      64,
      2,
      0,
      7,
      0,
      0,
      0,  // AF_INET6 /64, IFA_F_NODAD
      20,
      0,
      1,
      0,
      0xfd,
      0,
      0,
      0xc7,
      0,
      0x0a,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      2}},  // IFA_ADDRESS
    {"add_namespace_default_route",
     [](NetlinkMessage& m) { build_add_default_route(m, 2, ip("10.200.3.1"), std::nullopt); },
     {NLMSG(44, 24, 0x505),  // RTM_NEWROUTE, REQUEST ACK REPLACE CREATE
      2,
      0,
      0,
      0,
      254,
      4,
      0,
      1,
      0,
      0,
      0,
      0,  // AF_INET, /0, main, static, universe, unicast
      8,
      0,
      4,
      0,
      2,
      0,
      0,
      0,  // RTA_OIF
      8,
      0,
      5,
      0,
      10,
      200,
      3,
      1}},  // RTA_GATEWAY
    {"add_host_ipv6_default_route",
     [](NetlinkMessage& m) { build_add_default_route(m, 7, ip("fd00:c7:3::2"), 1003); },
     {NLMSG(64, 24, 0x505),
      10,
      0,
      0,
      0,
      254,
      4,
      0,
      1,
      0,
      0,
      0,
      0,
      8,
      0,
      4,
      0,
      7,
      0,
      0,
      0,  // RTA_OIF
      20,
      0,
      5,
      0,
      0xfd,
      0,
      0,
      0xc7,
      0,
      3,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      2,  // RTA_GATEWAY
      8,
      0,
      15,
      0,
      0xeb,
      0x03,
      0,
      0}},  // RTA_TABLE 1003
    {"add_ipv4_fwmark_rule",
     [](NetlinkMessage& m) { build_add_fwmark_rule(m, IpAddress::Family::V4, 4099, 1003, 10003); },
     {NLMSG(52, 32, 0x505),  // RTM_NEWRULE, REQUEST ACK REPLACE CREATE
      2,
      0,
      0,
      0,
      254,
      0,
      0,
      1,
      0,
      0,
      0,
      0,  // AF_INET, main, FR_ACT_TO_TBL
      8,
      0,
      10,
      0,
      0x03,
      0x10,
      0,
      0,  // FRA_FWMARK 4099
      8,
      0,
      15,
      0,
      0xeb,
      0x03,
      0,
      0,  // FRA_TABLE 1003
      8,
      0,
      6,
      0,
      0x13,
      0x27,
      0,
      0}},  // FRA_PRIORITY 10003
    {"add_ipv6_fwmark_rule",
     [](NetlinkMessage& m) { build_add_fwmark_rule(m, IpAddress::Family::V6, 4106, 1010, 10010); },
     {NLMSG(52, 32, 0x505),
      10,
      0,
      0,
      0,
      254,
      0,
      0,
      1,
      0,
      0,
      0,
      0,
      8,
      0,
      10,
      0,
      0x0a,
      0x10,
      0,
      0,
      8,
      0,
      15,
      0,
      0xf2,
      0x03,
      0,
      0,
      8,
      0,
      6,
      0,
      0x1a,
      0x27,
      0,
      0}},
    {"dump_ipv6_rules",
     [](NetlinkMessage& m) { build_dump_rules(m, IpAddress::Family::V6); },
     {NLMSG(28, 34, 0x301),  // RTM_GETRULE, REQUEST DUMP
      10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"dump_links",
     [](NetlinkMessage& m) { build_dump_links(m); },
     {NLMSG(32, 18, 0x301),  // RTM_GETLINK, REQUEST DUMP
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"dump_ipv4_routes",
     [](NetlinkMessage& m) { build_dump_routes(m, IpAddress::Family::V4); },
     {NLMSG(28, 26, 0x301),  // RTM_GETROUTE, REQUEST DUMP
      2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

// Each case's name becomes its test name, so names must be unique and use only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Requests, NetlinkMessageTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A dumped message goes back with its header and attributes unchanged, under the delete type, as a
// request asking for an acknowledgement, with the sequence and port id of its own.
TEST(NetlinkDeleteDumpedTest, CopiesTheDumpedMessage) {
    // A rule as a dump returns it: 36 = 16 header + 12 fib rule header + 8 for FRA_PRIORITY 10003,
    // with the flags set to 0x002.
    const Bytes dumped = {NLMSG(36, 32, 0x002),  // RTM_NEWRULE as dumped, NLM_F_MULTI
                          2,
                          0,
                          0,
                          0,
                          252,
                          0,
                          0,
                          1,
                          0,
                          0,
                          0,
                          0,
                          8,
                          0,
                          6,
                          0,
                          0x13,
                          0x27,
                          0,
                          0};
    // The sequence and port id bytes are set nonzero, while expected keeps the zeros from dumped,
    // so the copy is shown not to carry them over.
    Bytes with_sequence = dumped;
    with_sequence[8] = 9;   // a dump's sequence number
    with_sequence[12] = 5;  // and port id
    NetlinkMessage message;
    build_delete_rule(message, with_sequence);
    // Only the type at byte 4 and the low flag byte at byte 6 differ from the dump. 0x05 is
    // REQUEST + ACK, and the multi-part bit is gone.
    Bytes expected = dumped;
    expected[4] = 33;  // RTM_DELRULE
    expected[6] = 0x05;
    EXPECT_EQ(built(message), expected);

    // The same message object is built again. It holds only the new request, so the expected bytes
    // change in the type alone.
    build_delete_route(message, with_sequence);
    expected[4] = 25;  // RTM_DELROUTE
    EXPECT_EQ(built(message), expected);
}

TEST(NetlinkDeleteDumpedTest, RefusesCutMessages) {
    const Bytes whole = {NLMSG(28, 24, 0x002), 2, 0, 0, 0, 254, 4, 0, 1, 0, 0, 0, 0};
    NetlinkMessage message;
    // Sizes tried: 0 is empty, 15 is one byte short of the 16-byte header, and 27 is one byte
    // short of the 28 that the header claims.
    for (const std::size_t size : {std::size_t{0}, std::size_t{15}, whole.size() - 1}) {
        SCOPED_TRACE(size);
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_THROW(build_delete_route(message, cut), Error);
    }
    // The full 28 bytes that the header states are accepted.
    EXPECT_NO_THROW(build_delete_route(message, whole));
}

// Every put is bounded by the buffer; an oversized message is refused, not written past the end.
TEST(NetlinkMessageBoundsTest, RefusesWhatDoesNotFit) {
    NetlinkMessage message;
    // A name as long as the whole capacity cannot fit once the header and ifinfomsg are added,
    // whether it is the link's own name or the veth peer's.
    const std::string long_name(NetlinkMessage::kCapacity, 'x');
    const auto expect_overflow = [](auto&& build) {
        try {
            build();
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.inline_text(), "netlink message does not fit its buffer");
        }
    };
    expect_overflow([&] { build_get_link(message, long_name); });
    expect_overflow([&] { build_create_veth(message, "twh1", long_name); });
    // The header length, written little-endian into the first two bytes, matches the vector's size
    // but is 16 past the capacity, so the expected error is the capacity one and not a cut-message
    // one.
    Bytes huge(NetlinkMessage::kCapacity + 16, 0);
    huge[0] = static_cast<std::uint8_t>(huge.size());
    huge[1] = static_cast<std::uint8_t>(huge.size() >> 8);
    expect_overflow([&] { build_delete_rule(message, huge); });

    // The longest name that fits still builds.
    const std::string fitting(NetlinkMessage::kCapacity - 16 - 16 - 4 - 4, 'y');
    // fitting subtracts 16 for the header, 16 for ifinfomsg, 4 for the attribute header and 4 for
    // the NUL and padding, so the request fills the buffer exactly.
    EXPECT_NO_THROW(build_get_link(message, fitting));
    EXPECT_EQ(message.bytes().size(), NetlinkMessage::kCapacity);
}

TEST(NetlinkMessageBoundsTest, RefusesNamesWithNul) {
    NetlinkMessage message;
    // The 4-byte name has a NUL at index 2. It is refused rather than encoded, because a
    // NUL-terminated attribute would end the name there.
    EXPECT_THROW(build_get_link(message, std::string("tw\0h", 4)), Error);
}

}  // namespace
}  // namespace tarnwick::networking
