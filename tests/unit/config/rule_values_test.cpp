/*
 * Tests parsing CIDR blocks and port rules from text. Each case runs from_str through outcome,
 * which yields "ok " plus the canonical to_string form or "err " plus the inline error chain, so
 * one table row checks both the value and the exact message. Further tests check that the
 * canonical text parses back to an equal value, test containment, and read the parsed fields.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "config/ip_cidr.hpp"
#include "config/port_rule.hpp"

namespace tarnwick::config {
namespace {

using namespace std::string_literals;

// Either the canonical text of the parsed value, or the error chain joined by ": ".
template <typename T>
std::string outcome(std::string_view text) {
    try {
        // to_string runs only on success, so passing cases also pin the canonical form.
        return "ok " + T::from_str(text).to_string();
    } catch (const Error& e) {
        return "err " + e.inline_text();
    }
}

struct Case {
    std::string in;
    std::string expected;
};

TEST(IpCidrTest, ParsesAndCanonicalises) {
    const Case cases[] = {
        {"10.0.0.1/24", "ok 10.0.0.0/24"},
        {"10.0.0.0/0", "ok 0.0.0.0/0"},
        {"2001:db8::1/32", "ok 2001:db8::/32"},
        {"::1/128", "ok ::1/128"},
        {"2001:DB8:0:0:0:0:0:1/64", "ok 2001:db8::/64"},
        {"10.0.0.0/+8", "ok 10.0.0.0/8"},
        {"192.168.1.255/31", "ok 192.168.1.254/31"},
        {"10.0.0.0/33", "err IPv4 CIDR prefix must be <= 32: 10.0.0.0/33"},
        {"10.0.0.0/255", "err IPv4 CIDR prefix must be <= 32: 10.0.0.0/255"},
        {"10.0.0.0/300", "err invalid CIDR prefix: 10.0.0.0/300: number too large to fit in target type"},
        {"2001:db8::/129", "err IPv6 CIDR prefix must be <= 128: 2001:db8::/129"},
        {"10.0.0.0/-8", "err invalid CIDR prefix: 10.0.0.0/-8: invalid digit found in string"},
        {"10.0.0.0/", "err invalid CIDR prefix: 10.0.0.0/: cannot parse integer from empty string"},
        {" 10.0.0.0/8", "err invalid CIDR address:  10.0.0.0/8: invalid IP address syntax"},
        {"10.0.0.0/8 ", "err invalid CIDR prefix: 10.0.0.0/8 : invalid digit found in string"},
        {"10.0.0.0", "err CIDR must contain prefix length: 10.0.0.0"},
        {"10.0.0.0/8/9", "err invalid CIDR prefix: 10.0.0.0/8/9: invalid digit found in string"},
        {"010.0.0.0/8", "err invalid CIDR address: 010.0.0.0/8: invalid IP address syntax"},
        {"bad/xx", "err invalid CIDR address: bad/xx: invalid IP address syntax"},  // address first
        {"/8", "err invalid CIDR address: /8: invalid IP address syntax"},
        {"[::1]/8", "err invalid CIDR address: [::1]/8: invalid IP address syntax"},
        {"10.0.0.0/8\0"s, "err invalid CIDR prefix: 10.0.0.0/8\0: invalid digit found in string"s},
        {"10.0.0.0/" + std::string(1000, '9'),
         "err invalid CIDR prefix: 10.0.0.0/" + std::string(1000, '9') + ": number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(outcome<IpCidr>(c.in), c.expected);
    }
}

TEST(IpCidrTest, TextFormReadsBackAndContains) {
    const auto cidr = IpCidr::from_str("10.1.2.3/16");
    EXPECT_EQ(IpCidr::from_str(cidr.to_string()), cidr);
    // Only addresses of the block's own family can match, so an IPv6 address is outside an IPv4
    // block.
    EXPECT_TRUE(cidr.contains(IpAddress::from_str("10.1.200.1")));
    EXPECT_FALSE(cidr.contains(IpAddress::from_str("10.2.0.1")));
    EXPECT_FALSE(cidr.contains(IpAddress::from_str("::a01:1")));
    EXPECT_TRUE(IpCidr::from_str("::/0").contains(IpAddress::from_str("2001:db8::1")));
}

TEST(PortRuleTest, ParsesAndCanonicalises) {
    // The protocol is case-insensitive, "all" means any, and ':' also separates. Unicode spaces
    // around the rule and around each port are trimmed, but a space after the protocol is not.
    // Ranges split at the first '-', the start is parsed and checked for zero before the end, and
    // 65536 overflows the port type. Messages echo the untrimmed input.
    const Case cases[] = {
        {"tcp/80", "ok tcp/80"},
        {"UDP:3478-3481", "ok udp/3478-3481"},
        {"  All/53 ", "ok any/53"},
        {"any/1-65535", "ok any/1-65535"},
        {"tcp/80-80", "ok tcp/80"},
        {"tcp/ 80", "ok tcp/80"},
        {"tcp/80 - 90", "ok tcp/80-90"},
        {"tcp/+80", "ok tcp/80"},
        {"\u00a0tcp/80\u3000", "ok tcp/80"},
        {"tcp /80", "err port rule protocol must be tcp, udp or any: tcp /80"},
        {"tcp/0", "err port rule cannot use port 0: tcp/0"},
        {"tcp/65536", "err invalid port in rule: tcp/65536: number too large to fit in target type"},
        {"tcp/", "err invalid port in rule: tcp/: cannot parse integer from empty string"},
        {"tcp/-1", "err invalid port in rule: tcp/-1: cannot parse integer from empty string"},
        {"tcp/90-80", "err port rule start must be <= end: tcp/90-80"},
        {"tcp/x-0", "err invalid port in rule: tcp/x-0: invalid digit found in string"},  // start first
        {"tcp/0-x", "err port rule cannot use port 0: tcp/0-x"},
        {"tcp/1-2-3", "err invalid port in rule: tcp/1-2-3: invalid digit found in string"},
        {"80", "err port rule must use protocol/range format, for example udp/3478-3481: 80"},
        {"", "err port rule must use protocol/range format, for example udp/3478-3481: "},
        {"sctp/80", "err port rule protocol must be tcp, udp or any: sctp/80"},
        {"tcp:80/90", "err port rule protocol must be tcp, udp or any: tcp:80/90"},
        {"TCP/0", "err port rule cannot use port 0: TCP/0"},
        {" Tcp/99999 ", "err invalid port in rule:  Tcp/99999 : number too large to fit in target type"},
        {"tcp/8\0"s, "err invalid port in rule: tcp/8\0: invalid digit found in string"s},
        {"tcp/" + std::string(500, '1'),
         "err invalid port in rule: tcp/" + std::string(500, '1') + ": number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(outcome<PortRule>(c.in), c.expected);
    }
}

TEST(PortRuleTest, FieldsAndTextFormReadBack) {
    const auto rule = PortRule::from_str("UDP:3478-3481");
    EXPECT_EQ(rule.proto, PortProtocol::Udp);
    EXPECT_EQ(rule.start, 3478);
    EXPECT_EQ(rule.end, 3481);
    // The canonical form uses lowercase names, '/' and a collapsed single port, and it reads back
    // as an equal rule.
    EXPECT_EQ(PortRule::from_str(rule.to_string()), rule);
    EXPECT_EQ(PortRule::from_str("all/53").proto, PortProtocol::Any);
    // parse_port trims the text before reading the number.
    EXPECT_EQ(parse_port(" 443 ", "x"), 443);
}

}  // namespace
}  // namespace tarnwick::config
