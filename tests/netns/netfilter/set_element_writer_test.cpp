// Set elements written over netlink into the mark table as the sync declares it, checked in the kernel
// and in nft's own listing.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

#include "netfilter/nft_scripts.hpp"
#include "netfilter/set_element_writer.hpp"
#include "support/run_program.hpp"

namespace tarnwick::netfilter {
namespace {

using testing::run_program;

// The table name the mark script is built for; every nft call and writer call here uses it, and it
// must match the "inet tw" spelled out in the raw set lines of SetUp.
constexpr std::string_view kTable = "tw";
// The second field is the key length in bytes; the neighbour loop compares it with octets().size()
// to query only addresses of the set's own family.
constexpr SetShape kHash4{SetKind::Hash, 4};
constexpr SetShape kHash6{SetKind::Hash, 16};
constexpr SetShape kInterval4{SetKind::Interval, 4};
constexpr SetShape kInterval6{SetKind::Interval, 16};

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }

// Unlike the shared helper, this returns the result without judging the exit status, so tests can
// expect a failure or print nft's stderr themselves.
testing::ProgramResult nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return run_program("/usr/sbin/nft", args);
}

// nft reads the script from a temporary file. Because ASSERT_EQ only returns from this function,
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test when the load fails.
void apply_script(const std::string& script) {
    char path[] = "/tmp/tarnwick-nft-XXXXXX";
    const int fd = ::mkstemp(path);
    std::ofstream(path) << script;
    ::close(fd);
    const auto result = nft({"-f", path});
    std::remove(path);
    ASSERT_EQ(result.status, 0) << result.err;
}

// The elements nft lists for a set: single addresses as they are, networks and ranges as text.
std::multiset<std::string> listed_elements(std::string_view set) {
    // The JSON listing gives structured elements, so the test does not depend on how nft formats
    // its text listing.
    const auto listed = nft({"-j", "list", "set", "inet", std::string(kTable), std::string(set)});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const auto document = nlohmann::json::parse(listed.out);
    std::multiset<std::string> elements;
    for (const auto& item : document.at("nftables")) {
        if (!item.contains("set") || !item["set"].contains("elem")) {
            continue;
        }
        for (const auto& element : item["set"]["elem"]) {
            if (element.is_string()) {
                // A plain address goes through IpAddress and back, so its text matches
                // address.to_string() on the test side. The multiset keeps duplicates, so a count
                // of 1 proves a single element.
                elements.insert(IpAddress::from_str(element.get<std::string>()).to_string());
            } else if (element.contains("prefix")) {
                elements.insert(element["prefix"]["addr"].get<std::string>() + "/" +
                                std::to_string(element["prefix"]["len"].get<int>()));
            } else if (element.contains("range")) {
                elements.insert(element["range"][0].get<std::string>() + "-" + element["range"][1].get<std::string>());
            } else {
                ADD_FAILURE() << "unexpected element " << element.dump();
            }
        }
    }
    return elements;
}

// Asserts that nft can still list the whole ruleset after the writer has changed it.
void expect_ruleset_parses() {
    const auto ruleset = nft({"-j", "list", "ruleset"});
    ASSERT_EQ(ruleset.status, 0) << ruleset.err;
    EXPECT_TRUE(nlohmann::json::parse(ruleset.out).contains("nftables"));
}

// The mark table of two apps: slot 1 with networks (interval sets), slot 2 without (hash sets), and
// two sets that no rule refers to, one of them limited to two elements.
class SetElementWriterTest : public ::testing::Test {
protected:
    // A fresh table is built before each test, so removals and failed batches in one test never
    // reach another.
    void SetUp() override {
        const RoutingEntry with_networks{
            {.ipv4_nets = {{ip("198.51.100.0"), 24}}, .ipv6_nets = {{ip("2001:db8:1::"), 48}}}, 1};
        const RoutingEntry without{{.ipv4 = {ip("203.0.113.9")}}, 2};
        const RoutingWhitelist whitelist{.ipv4_nets = {{ip("192.0.2.128"), 25}}};
        // The mark script replaces the table; the sync helper in the apply tests makes sure the
        // table exists before that step, and this line does the same here.
        ASSERT_EQ(nft({"add", "table", "inet", std::string(kTable)}).status, 0);
        // spare4 and small4 are added in the same load; small4 is limited to size 2 for the
        // full-set test.
        ASSERT_NO_FATAL_FAILURE(
            apply_script(build_nft_mark_script(kTable, std::vector{with_networks, without}, whitelist, {}) +
                         "add set inet tw spare4 { type ipv4_addr; }\n"
                         "add set inet tw small4 { type ipv4_addr; size 2; }\n"));
        // Opened only after the sets exist. Tests call through writer_ without checking, so a
        // failed open shows up as a crash rather than a clean failure.
        writer_ = SetElementWriter::open();
    }

    std::optional<SetElementWriter> writer_;
};

// Covers the lowest and highest address of each family, a last octet of 255, and an IPv4-mapped
// IPv6 address, in both interval and hash sets.
TEST_F(SetElementWriterTest, EdgeAddressesLandAsSingleElementsInEveryKindOfSet) {
    const std::vector<IpAddress> v4 = {ip("0.0.0.0"), ip("255.255.255.255"), ip("10.1.2.255")};
    const std::vector<IpAddress> v6 = {ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                                       ip("2001:db8::ffff:ffff"), ip("::ffff:192.0.2.1")};
    const std::vector<SetAddition> additions = {
        {"dst4_1", kInterval4, v4}, {"dst4_2", kHash4, v4}, {"dst6_1", kInterval6, v6}, {"dst6_2", kHash6, v6}};
    writer_->add_elements(kTable, additions);

    for (const auto& addition : additions) {
        SCOPED_TRACE(addition.set);
        const auto listed = listed_elements(addition.set);
        for (const auto& address : addition.addresses) {
            SCOPED_TRACE(address.to_string());
            // holds asks the kernel, while listed_elements asks nft, so each address is checked by
            // both.
            EXPECT_TRUE(writer_->holds(kTable, addition.set, addition.shape, address));
            EXPECT_EQ(listed.count(address.to_string()), 1U);
        }
        // Each address is one element of its own, not a range reaching its neighbours.
        const auto octets_of = [](const IpAddress& address) { return address.to_string(); };
        for (const auto& neighbour :
             {"0.0.0.1", "255.255.255.254", "10.1.2.254", "10.1.3.0", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
              "2001:db8::1:0:0", "2001:db8::ffff:fffe", "::ffff:192.0.2.2", "::ffff:192.0.2.0"}) {
            const IpAddress other = ip(neighbour);
            if (other.octets().size() == addition.shape.key_length) {
                EXPECT_FALSE(writer_->holds(kTable, addition.set, addition.shape, other)) << octets_of(other);
            }
        }
    }
    expect_ruleset_parses();
}

TEST_F(SetElementWriterTest, HoldsSeesAddressesInsideARange) {
    EXPECT_TRUE(writer_->holds(kTable, "dst4_1", kInterval4, ip("198.51.100.0")));
    EXPECT_TRUE(writer_->holds(kTable, "dst4_1", kInterval4, ip("198.51.100.77")));
    EXPECT_TRUE(writer_->holds(kTable, "dst4_1", kInterval4, ip("198.51.100.255")));
    EXPECT_FALSE(writer_->holds(kTable, "dst4_1", kInterval4, ip("198.51.101.0")));
    EXPECT_FALSE(writer_->holds(kTable, "dst4_1", kInterval4, ip("198.51.99.255")));
    EXPECT_TRUE(writer_->holds(kTable, "dst6_1", kInterval6, ip("2001:db8:1:ffff::1")));
    EXPECT_FALSE(writer_->holds(kTable, "dst6_1", kInterval6, ip("2001:db8:2::")));
    EXPECT_TRUE(writer_->holds(kTable, "dst4_2", kHash4, ip("203.0.113.9")));
    EXPECT_FALSE(writer_->holds(kTable, "dst4_2", kHash4, ip("203.0.113.8")));
    EXPECT_FALSE(writer_->holds(kTable, "dst4_1", kInterval4, ip("203.0.113.9")));
}

TEST_F(SetElementWriterTest, AddressInsideTheSetsNetworkRefusesTheWholeBatch) {
    const std::vector<SetAddition> additions = {{"dst4_2", kHash4, {ip("192.0.2.10")}},
                                                {"dst4_1", kInterval4, {ip("10.0.0.1"), ip("198.51.100.7")}},
                                                {"dst6_1", kInterval6, {ip("2001:db8:5::1")}}};
    try {
        writer_->add_elements(kTable, additions);
        FAIL() << "the batch was accepted";
    } catch (const SetWriteError& error) {
        // 17 matches the "File exists" text below. outcome_unknown is false because the kernel
        // answered.
        EXPECT_EQ(error.errno_value(), 17);
        EXPECT_FALSE(error.outcome_unknown());
        EXPECT_EQ(error.set(), "dst4_1");
        EXPECT_EQ(error.element(), ip("198.51.100.7"));
        EXPECT_EQ(error.inline_text(), "element 198.51.100.7 of set dst4_1: File exists (os error 17)");
    }
    // Rolled back, the other sets included; the socket serves the next batch.
    EXPECT_FALSE(writer_->holds(kTable, "dst4_2", kHash4, ip("192.0.2.10")));
    EXPECT_FALSE(writer_->holds(kTable, "dst4_1", kInterval4, ip("10.0.0.1")));
    EXPECT_FALSE(writer_->holds(kTable, "dst6_1", kInterval6, ip("2001:db8:5::1")));
    EXPECT_EQ(listed_elements("dst4_1"), std::multiset<std::string>{"198.51.100.0/24"});
    ASSERT_TRUE(writer_->is_open());
    // The same socket is reused without the conflicting dst4_1 entry, and this time the batch
    // succeeds.
    const std::vector<SetAddition> rest = {additions[0], {"dst6_1", kInterval6, {ip("2001:db8:5::1")}}};
    writer_->add_elements(kTable, rest);
    EXPECT_TRUE(writer_->holds(kTable, "dst4_2", kHash4, ip("192.0.2.10")));
    EXPECT_TRUE(writer_->holds(kTable, "dst6_1", kInterval6, ip("2001:db8:5::1")));
}

// Repeats inside a batch and across two calls are accepted and stored once, unlike an address
// inside a network of its set, which is refused.
TEST_F(SetElementWriterTest, ExactDuplicatesAreAccepted) {
    const std::vector<SetAddition> twice = {{"dst4_1", kInterval4, {ip("10.0.0.1"), ip("10.0.0.1")}},
                                            {"dst4_2", kHash4, {ip("203.0.113.9"), ip("10.0.0.1"), ip("10.0.0.1")}},
                                            {"dst6_1", kInterval6, {ip("::1"), ip("::1")}}};
    writer_->add_elements(kTable, twice);
    writer_->add_elements(kTable, twice);
    // Each set lists its SetUp content plus one copy of each new address.
    EXPECT_EQ(listed_elements("dst4_1"), (std::multiset<std::string>{"10.0.0.1", "198.51.100.0/24"}));
    EXPECT_EQ(listed_elements("dst4_2"), (std::multiset<std::string>{"10.0.0.1", "203.0.113.9"}));
    EXPECT_EQ(listed_elements("dst6_1"), (std::multiset<std::string>{"::1", "2001:db8:1::/48"}));
    expect_ruleset_parses();
}

TEST_F(SetElementWriterTest, FiveThousandIpv6AddressesInOneBatch) {
    std::vector<IpAddress> addresses;
    // Bytes 13 and 14 hold i, so the 5000 addresses are distinct; 4999 gives 0x13 and 0x87. All of
    // them share the 2001:db8:7 prefix, outside the /48 of dst6_1.
    for (unsigned i = 0; i < 5000; ++i) {
        std::array<std::uint8_t, 16> octets{0x20, 0x01, 0x0d, 0xb8, 0x00, 0x07};
        octets[13] = static_cast<std::uint8_t>(i >> 8);
        octets[14] = static_cast<std::uint8_t>(i);
        octets[15] = static_cast<std::uint8_t>(i * 7);  // neighbours apart, some adjacent
        addresses.push_back(IpAddress::v6(octets));
    }
    writer_->add_elements(kTable, std::vector<SetAddition>{{"dst6_1", kInterval6, addresses}});
    for (const std::size_t index : {0U, 1U, 2499U, 4999U}) {
        EXPECT_TRUE(writer_->holds(kTable, "dst6_1", kInterval6, addresses[index])) << addresses[index].to_string();
    }
    const auto listed = listed_elements("dst6_1");
    // 5000 new elements plus the 2001:db8:1::/48 from SetUp.
    EXPECT_EQ(listed.size(), 5001U);
    for (const auto& address : addresses) {
        ASSERT_EQ(listed.count(address.to_string()), 1U) << address.to_string();
    }
    expect_ruleset_parses();
}

TEST_F(SetElementWriterTest, MissingSetOrTableIsNoSuchFile) {
    struct Case {
        std::vector<std::string> removal;
        std::string set;
    };
    // The first case removes one set and leaves the table. The second removes every table, so
    // dst4_2 goes with it.
    for (const auto& [removal, set] :
         {Case{{"delete", "set", "inet", "tw", "spare4"}, "spare4"}, Case{{"flush", "ruleset"}, "dst4_2"}}) {
        SCOPED_TRACE(set);
        ASSERT_EQ(nft(removal).status, 0);
        try {
            writer_->add_elements(kTable, std::vector<SetAddition>{{set, kHash4, {ip("192.0.2.1")}}});
            ADD_FAILURE() << "the batch was accepted";
        } catch (const SetWriteError& error) {
            EXPECT_EQ(error.errno_value(), 2);
            EXPECT_EQ(error.set(), set);
            // No element is named, because the failure is about the set, not about an address in
            // it.
            EXPECT_EQ(error.element(), std::nullopt);
            EXPECT_EQ(error.inline_text(), "set " + set + ": No such file or directory (os error 2)");
        }
        // shape reports a missing set as nullopt, but holds throws; the socket still stays open.
        EXPECT_EQ(writer_->shape(kTable, set), std::nullopt);
        EXPECT_THROW(static_cast<void>(writer_->holds(kTable, set, kHash4, ip("192.0.2.1"))), Error);
        EXPECT_TRUE(writer_->is_open());
    }
}

// small4 was made with size 2, so the third address is the first one beyond it.
TEST_F(SetElementWriterTest, FullSetRefusesTheElementBeyondItsSize) {
    const std::vector<SetAddition> additions = {
        {"small4", kHash4, {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")}}};
    try {
        writer_->add_elements(kTable, additions);
        FAIL() << "the batch was accepted";
    } catch (const SetWriteError& error) {
        EXPECT_EQ(error.errno_value(), ENFILE);
        EXPECT_EQ(error.set(), "small4");
        EXPECT_EQ(error.element(), ip("192.0.2.3"));
    }
    // Empty: the two addresses that fit were dropped along with the third.
    EXPECT_EQ(listed_elements("small4"), std::multiset<std::string>{});
}

// Each shape is read back from the kernel. whitelist6 is expected as an interval set even though
// the whitelist in SetUp has only IPv4 networks.
TEST_F(SetElementWriterTest, ShapeIsWhatTheKernelHolds) {
    EXPECT_EQ(writer_->shape(kTable, "dst4_1"), kInterval4);
    EXPECT_EQ(writer_->shape(kTable, "dst6_1"), kInterval6);
    EXPECT_EQ(writer_->shape(kTable, "dst4_2"), kHash4);
    EXPECT_EQ(writer_->shape(kTable, "dst6_2"), kHash6);
    EXPECT_EQ(writer_->shape(kTable, "whitelist6"), kInterval6);
    // There is no slot 9, and an unknown table gives nullopt instead of an error.
    EXPECT_EQ(writer_->shape(kTable, "dst4_9"), std::nullopt);
    EXPECT_EQ(writer_->shape("nosuchtable", "dst4_1"), std::nullopt);
}

// An IPv6 address for a 4-byte set is refused before anything is sent to the kernel, so no
// rollback is needed.
TEST_F(SetElementWriterTest, AddressOfTheWrongFamilyIsRefusedBeforeSending) {
    try {
        writer_->add_elements(kTable, std::vector<SetAddition>{{"dst4_2", kHash4, {ip("2001:db8::1")}}});
        FAIL() << "the batch was sent";
    } catch (const SetWriteError& error) {
        EXPECT_EQ(error.errno_value(), 22);
        EXPECT_EQ(error.element(), ip("2001:db8::1"));
    }
    EXPECT_TRUE(writer_->is_open());
}

}  // namespace
}  // namespace tarnwick::netfilter
