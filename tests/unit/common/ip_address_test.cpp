/*
 * Tests IpAddress and SocketAddress parsing and printing. parse returns nullopt for text it
 * refuses, while from_str throws an Error instead. to_string writes the canonical form, which must
 * parse back to the same address. Also covers masking host bits, ordering, building from an
 * integer and the round trip through sockaddr_storage.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "common/socket_address.hpp"

namespace tarnwick {
namespace {

TEST(IpAddressTest, ParsesAndWritesCanonicalText) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // nullopt: refused
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"010.0.0.1", std::nullopt},
        {"10.0.0", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"10.0.0.1.2", std::nullopt},
        {" 10.0.0.1", std::nullopt},
        {"10.0.0.1 ", std::nullopt},
        {"", std::nullopt},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"0:0:0:0:0:0:0:2", "::2"},
        {"::2:3", "::2:3"},
        {"::0.2.0.3", "::2:3"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
        {"fd00:c7:a::1", "fd00:c7:a::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1::2::3", std::nullopt},
        {"12345::", std::nullopt},
        {"[::1]", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"::ffff:010.1.2.3", std::nullopt},
        {std::string("::1\0", 4), std::nullopt},
        {std::string(200, '1'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto parsed = IpAddress::parse(c.in);
        ASSERT_EQ(parsed.has_value(), c.out.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *c.out);
            // The canonical text must parse back to an equal address.
            EXPECT_EQ(IpAddress::parse(*c.out), parsed);
        } else {
            EXPECT_THROW(
                {
                    try {
                        IpAddress::from_str(c.in);
                    } catch (const Error& e) {
                        EXPECT_EQ(e.message(), "invalid IP address syntax");
                        throw;
                    }
                },
                Error);
        }
    }
}

TEST(IpAddressTest, MasksHostBitsAndOrders) {
    EXPECT_EQ(IpAddress::from_str("10.1.2.3").masked(20).to_string(), "10.1.0.0");
    EXPECT_EQ(IpAddress::from_str("10.1.2.3").masked(0).to_string(), "0.0.0.0");
    EXPECT_EQ(IpAddress::from_str("10.1.2.3").masked(32).to_string(), "10.1.2.3");
    // A /33 keeps only the top bit of ffff in the third group, giving 8000.
    EXPECT_EQ(IpAddress::from_str("2001:db8:ffff::1").masked(33).to_string(), "2001:db8:8000::");
    EXPECT_LT(IpAddress::from_str("255.255.255.255"), IpAddress::from_str("::"));
    EXPECT_LT(IpAddress::from_str("10.0.0.2"), IpAddress::from_str("10.0.0.10"));
    // v4 takes the address as a 32-bit integer with the first octet in the high byte.
    EXPECT_EQ(IpAddress::v4(0x0A000001u).to_string(), "10.0.0.1");
}

TEST(SocketAddressTest, ParsesIpLiteralsWithPort) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // IPv6 must be bracketed, and only then may carry a zone. Ports take leading zeros but no
    // sign, stop at 65535, and cannot be empty or missing.
    const Case cases[] = {
        {"0.0.0.0:53", "0.0.0.0:53"},
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"[::1]:53", "[::1]:53"},
        {"[2001:DB8::1]:5353", "[2001:db8::1]:5353"},
        {"[fe80::1%2]:53", "[fe80::1%2]:53"},
        {"1.2.3.4:0", "1.2.3.4:0"},
        {"1.2.3.4:065535", "1.2.3.4:65535"},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:+53", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"::1:53", std::nullopt},
        {"[1.2.3.4]:53", std::nullopt},
        {"localhost:53", std::nullopt},
        {" 1.2.3.4:53", std::nullopt},
        {"1.2.3.4:53 ", std::nullopt},
        {"[::1]53", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto parsed = SocketAddress::parse(c.in);
        ASSERT_EQ(parsed.has_value(), c.out.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *c.out);
            // Converting to a sockaddr and back must give the same address.
            sockaddr_storage storage{};
            const auto length = parsed->to_sockaddr(storage);
            EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length), *parsed);
        }
    }
    try {
        SocketAddress::from_str("nope");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.inline_text(), "invalid socket address syntax");
    }
}

}  // namespace
}  // namespace tarnwick
