/*
 * Checks the answer built for the configured dashboard name, and the normalisation of that name.
 * build_dashboard_response takes an alias (domain, TTL, one address) and a parsed request. It
 * returns nothing unless the first question names the alias domain; otherwise it returns the wire
 * bytes and a log entry. The tests parse those bytes back with Message::parse to check header
 * flags, sections and the single record. One test has Python's dns module read the same bytes on
 * its own. dashboard_domain_form and make_dashboard_alias turn configured text into the lowercase,
 * decoded form that the alias holds.
 */
#include <gtest/gtest.h>
#include <string>

#include "common/error.hpp"
#include "dns/dashboard.hpp"
#include "dns/text_forms.hpp"
#include "dns_fixtures.hpp"
#include "support/run_program.hpp"

namespace tarnwick::dns {
namespace {

using testing::Layout;

// The same domain in both; the address family decides between A and AAAA, and the TTLs differ so
// that the record's TTL can be seen to come from the alias.
const DashboardAlias kV4{.domain = "dash.local", .ttl_secs = 90, .addr = IpAddress::from_str("192.0.2.80")};
const DashboardAlias kV6{.domain = "dash.local", .ttl_secs = 7, .addr = IpAddress::from_str("2001:db8::80")};

// Parses the raw request first, then builds; the result is nullopt when the alias does not apply.
std::optional<DashboardAnswer> answer_to(const DashboardAlias& alias, const std::vector<std::uint8_t>& request) {
    return build_dashboard_response(alias, Message::parse(request));
}

struct Expected {
    std::uint16_t type = 0;  // 0: no answer record
    std::string address;
};

TEST(DashboardAnswer, RecordsByAddressFamilyAndQuestionType) {
    struct Case {
        const char* name;
        const DashboardAlias& alias;
        std::string question;
        std::uint16_t type;
        Expected expected;
    };
    // The record follows the address, not only the question: ANY gets the one record of the
    // address's family. A type the address cannot answer, such as AAAA for an IPv4 alias, or MX,
    // gets NoError with no answer.
    const Case cases[] = {
        {"A for an IPv4 address", kV4, "dash.local.", record_type::A, {record_type::A, "192.0.2.80"}},
        {"ANY for an IPv4 address", kV4, "dash.local.", record_type::ANY, {record_type::A, "192.0.2.80"}},
        {"AAAA for an IPv4 address: empty NoError", kV4, "dash.local.", record_type::AAAA, {}},
        {"MX: empty NoError", kV4, "dash.local.", record_type::MX, {}},
        {"AAAA for an IPv6 address", kV6, "dash.local.", record_type::AAAA, {record_type::AAAA, "2001:db8::80"}},
        {"ANY for an IPv6 address", kV6, "dash.local.", record_type::ANY, {record_type::AAAA, "2001:db8::80"}},
        {"A for an IPv6 address: empty NoError", kV6, "dash.local.", record_type::A, {}},
        {"letter case of the query", kV4, "DaSh.LOCAL.", record_type::A, {record_type::A, "192.0.2.80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // cd is set in the request to show that the answer clears it, while the id and rd are
        // copied back.
        const auto request = testing::encode(
            {.header = {.id = 0x4321, .opcode = 0, .rd = true, .cd = true}, .questions = {{c.question, c.type}}});
        const auto parsed = Message::parse(request);
        const auto built = build_dashboard_response(c.alias, parsed);
        ASSERT_TRUE(built);
        const auto answer = Message::parse(built->bytes);
        const Header& header = answer.header();
        EXPECT_EQ(header.id, 0x4321);
        EXPECT_TRUE(header.qr);
        EXPECT_TRUE(header.rd);
        EXPECT_TRUE(header.ra);
        // Whatever the request had, the answer is never flagged authoritative, truncated,
        // authenticated or checking-disabled.
        EXPECT_FALSE(header.aa || header.tc || header.ad || header.cd);
        EXPECT_EQ(answer.response_code(), response_code::NoError);
        ASSERT_EQ(answer.questions().size(), 1u);
        EXPECT_EQ(answer.questions()[0].name.to_text(), c.question);
        EXPECT_EQ(answer.questions()[0].type, c.type);
        EXPECT_TRUE(answer.authorities().empty());
        EXPECT_TRUE(answer.additionals().empty());
        EXPECT_FALSE(answer.edns());
        // The log entry records NoError, no cache hit and no scheduled route update.
        EXPECT_EQ(built->log.code, "NoError");
        EXPECT_FALSE(built->log.cache_hit);
        EXPECT_FALSE(built->log.route_update_scheduled);
        if (c.expected.type == 0) {
            EXPECT_TRUE(answer.answers().empty());
            EXPECT_TRUE(built->log.a_records.empty());
            EXPECT_TRUE(built->log.aaaa_records.empty());
            continue;
        }
        ASSERT_EQ(answer.answers().size(), 1u);
        const auto& record = answer.answers()[0];
        EXPECT_EQ(record.name.to_text(), c.question) << "the owner keeps the query's letter case";
        EXPECT_EQ(record.type, c.expected.type);
        EXPECT_EQ(record.klass, record_class::IN);
        EXPECT_EQ(record.ttl, c.alias.ttl_secs);
        ASSERT_TRUE(record.address());
        EXPECT_EQ(record.address()->to_string(), c.expected.address);
        // Picks the log list that matches the answered type, so the other family's list can be
        // checked to stay empty.
        const auto& logged = c.expected.type == record_type::A ? built->log.a_records : built->log.aaaa_records;
        const auto& other = c.expected.type == record_type::A ? built->log.aaaa_records : built->log.a_records;
        EXPECT_EQ(logged, testing::ips({c.expected.address}));
        EXPECT_TRUE(other.empty());
    }
}

TEST(DashboardAnswer, OnlyTheFirstQuestionCountsAndIsKept) {
    // With two questions, only the first is matched and only it is kept in the answer. A dashboard
    // name in second place, no question at all, or a name below the dashboard domain gives
    // nullopt.
    const auto first_is_dashboard =
        testing::encode({.questions = {{"dash.local.", record_type::A}, {"other.test.", record_type::A}}});
    const auto answer = answer_to(kV4, first_is_dashboard);
    ASSERT_TRUE(answer);
    const auto parsed = Message::parse(answer->bytes);
    ASSERT_EQ(parsed.questions().size(), 1u);
    EXPECT_EQ(parsed.questions()[0].name.to_text(), "dash.local.");

    const auto second_is_dashboard =
        testing::encode({.questions = {{"other.test.", record_type::A}, {"dash.local.", record_type::A}}});
    EXPECT_FALSE(answer_to(kV4, second_is_dashboard));
    EXPECT_FALSE(answer_to(kV4, testing::encode({})));
    EXPECT_FALSE(answer_to(kV4, testing::query("sub.dash.local.", record_type::A)));
}

TEST(DashboardAnswer, RequestEdnsIsNotCarriedOver) {
    const auto request =
        testing::encode({.questions = {{"dash.local.", record_type::A}}, .additionals = {testing::opt_record()}});
    const auto answer = answer_to(kV4, request);
    ASSERT_TRUE(answer);
    const auto parsed = Message::parse(answer->bytes);
    EXPECT_FALSE(parsed.edns());
    EXPECT_TRUE(parsed.additionals().empty());
}

TEST(DashboardDomain, NormalisedAndInTheFormOfQuestionNames) {
    // Lowercased and stripped of the trailing dot.
    EXPECT_EQ(dashboard_domain_form("Dash.LOCAL."), "dash.local");
    // An xn-- label is decoded to its UTF-8 form. The expected text is split into two literals
    // because a hex escape would otherwise take the following 'c' as one more hex digit.
    EXPECT_EQ(dashboard_domain_form("xn--bcher-kva.de"),
              "b\xc3\xbc"
              "cher.de");
    EXPECT_EQ(dashboard_domain_form("XN--BCHER-KVA.DE."),
              "b\xc3\xbc"
              "cher.de");
    // Upper-case UTF-8 input is lowercased as well, giving the same bytes.
    EXPECT_EQ(dashboard_domain_form("B\xc3\x9c"
                                    "cher.de"),
              "b\xc3\xbc"
              "cher.de");
    EXPECT_EQ(dashboard_domain_form("xn--zz.de"), "xn--zz.de") << "a label that does not decode stays as written";
    // A bare dot or blanks normalise to the empty string, for which make_dashboard_alias gives no
    // alias.
    EXPECT_EQ(dashboard_domain_form("."), "");
    EXPECT_EQ(dashboard_domain_form("  "), "");

    // The alias holds the decoded form, yet questions spelled in ACE, in either letter case, still
    // match it.
    const DashboardAlias ace{
        .domain = dashboard_domain_form("xn--bcher-kva.de"), .ttl_secs = 5, .addr = IpAddress::from_str("192.0.2.1")};
    for (const char* question : {"xn--bcher-kva.de.", "XN--BCHER-KVA.DE."}) {
        SCOPED_TRACE(question);
        EXPECT_TRUE(answer_to(ace, testing::query(question, record_type::A)));
    }
}

TEST(DashboardAlias, ConfiguredAddressOrNone) {
    // The defaults leave the dashboard enabled, as the first expectation shows.
    config::DnsDashboardConfig dashboard;
    dashboard.domain = "Tarnwick.Local.";
    dashboard.addr = IpAddress::from_str("10.1.2.3");
    dashboard.ttl_secs = 33;
    EXPECT_EQ(make_dashboard_alias(dashboard),
              (DashboardAlias{.domain = "tarnwick.local", .ttl_secs = 33, .addr = IpAddress::from_str("10.1.2.3")}));
    dashboard.domain = " . ";
    EXPECT_EQ(make_dashboard_alias(dashboard), std::nullopt) << "a name that normalises to nothing";
    dashboard.domain = "tarnwick.local";
    // Disabled gives no alias even with a valid name.
    dashboard.enabled = false;
    EXPECT_EQ(make_dashboard_alias(dashboard), std::nullopt);
}

// The answers as an independent decoder reads them.
TEST(DashboardAnswer, DnspythonReadsTheSameAnswers) {
    // A mixed-case owner, an AAAA answer and an empty NoError answer.
    const auto a = answer_to(kV4, testing::query("DaSh.local.", record_type::A));
    const auto aaaa = answer_to(kV6, testing::query("dash.local.", record_type::AAAA));
    const auto empty = answer_to(kV4, testing::query("dash.local.", record_type::AAAA));
    ASSERT_TRUE(a && aaaa && empty);
    // For each hex-encoded message in argv, prints the id, rcode, flags, answer count and records
    // joined by ' | '.
    const std::string script =
        "import sys, dns.message\n"
        "for wire in sys.argv[1:]:\n"
        "    m = dns.message.from_wire(bytes.fromhex(wire))\n"
        "    print(m.id, dns.rcode.to_text(m.rcode()), dns.flags.to_text(m.flags), len(m.answer),\n"
        "          ' | '.join(rr.to_text() for rr in m.answer))\n";
    // Needs python3 at /usr/bin with the dns package importable; a non-zero status shows its
    // stderr.
    const auto result = tarnwick::testing::run_program(
        "/usr/bin/python3", {"python3", "-c", script, testing::to_hex(a->bytes), testing::to_hex(aaaa->bytes),
                             testing::to_hex(empty->bytes)});
    ASSERT_EQ(result.status, 0) << result.err;
    // 4660 is 0x1234, the id that testing::query leaves in the header. The empty answer prints
    // count 0 and an empty join, hence the trailing space.
    EXPECT_EQ(result.out,
              "4660 NOERROR QR RD RA 1 DaSh.local. 90 IN A 192.0.2.80\n"
              "4660 NOERROR QR RD RA 1 dash.local. 7 IN AAAA 2001:db8::80\n"
              "4660 NOERROR QR RD RA 0 \n");
}

}  // namespace
}  // namespace tarnwick::dns
