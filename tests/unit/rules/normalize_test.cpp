/*
 * Tests rule-kind parsing and the normalisation of rule texts into canonical form, through two
 * wrappers that turn either a result or a thrown Error into one comparable string. RuleKind::parse
 * must accept exactly the text as_str gives for each kind and reject anything that differs in
 * case, spacing or spelling. One table drives both normalize_rules and normalize_rule, so each row
 * states side by side what a batch yields, where a domain expands to its bare name and wildcard,
 * and what a single value yields. A last test pins batch order, repeats, dropped blanks and
 * all-or-nothing failure.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "rules/normalize.hpp"
#include "rules/rule_kind.hpp"
#include "rules_test_support.hpp"

namespace tarnwick::rules {
namespace {

// Each kind makes a round trip through as_str and parse. Near misses, such as another case, an
// extra blank, a singular form or an empty text, must be refused with the rejected text repeated
// after the colon.
TEST(RuleKindTest, ParsesOnlyTheFourExactTexts) {
    for (const RuleKind kind : kAllRuleKinds) {
        EXPECT_EQ(RuleKind::parse(kind.as_str()), kind);
    }
    EXPECT_EQ(RuleKind(RuleKind::Cidrs).as_str(), "cidrs");
    // The build fails if RuleKind ever grows past one byte.
    static_assert(sizeof(RuleKind) == 1);
    // Among the rejects is the empty text, whose message then ends right after the colon and
    // space.
    for (const std::string_view text : {"Domains", "domain", " ips", "ports ", "", "IPS"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_text([&] { RuleKind::parse(text); }), fmt::format("unknown rule kind: {}", text));
    }
}

// The normalised texts joined by "," or "err " and the error chain.
std::string batch(RuleKind kind, std::vector<std::string> values) {
    // With no values, or only blank ones, the join yields an empty string, which is how the table
    // records a batch that drops its input.
    try {
        return fmt::format("{}", fmt::join(normalize_rules(kind, std::move(values)), ","));
    } catch (const Error& error) {
        // Only Error is caught. inline_text puts the message and its chained causes on one line,
        // so the CIDR row yields 'invalid CIDR address: bad/8: invalid IP address syntax'.
        return "err " + error.inline_text();
    }
}

// Same shape as batch, for one value. No wildcard twin is added, and a blank value becomes an
// error instead of vanishing.
std::string single(RuleKind kind, std::string_view value) {
    try {
        return normalize_rule(kind, value);
    } catch (const Error& error) {
        return "err " + error.inline_text();
    }
}

// One table row: kind and raw input, then the expected batch text and the expected single text,
// each either the canonical form or 'err ' plus the message.
struct Case {
    RuleKind kind;
    std::string in;
    std::string batch;   // normalize_rules of {in}
    std::string single;  // normalize_rule of in
};

// '*.' and '*..' shrink to '*' because the trailing dots go before the wildcard prefix is looked
// at. 'example.com . ' keeps an inner blank: the outer blanks are trimmed to give 'example.com .',
// and stripping the dot leaves 'example.com '. Wildcards not at the front stay as they are and get
// no twin.
TEST(NormalizeTest, EachKindToItsCanonicalText) {
    // Trimming also covers non-ASCII blanks such as U+3000, U+00A0 and U+2003, and lower-casing
    // folds letters such as É. IP rows must be bare addresses, so a leading zero, a prefix,
    // brackets or a zone index are refused. Port rows accept ':' in place of '/'.
    const Case cases[] = {
        // Domains: trim, trailing dots, Unicode case; the bare name first, then its wildcard.
        {RuleKind::Domains, "Example.COM.", "example.com,*.example.com", "example.com"},
        {RuleKind::Domains, "*.Example.com", "example.com,*.example.com", "*.example.com"},
        {RuleKind::Domains, "example.com...", "example.com,*.example.com", "example.com"},
        {RuleKind::Domains, "\u3000\tExample.com\u00a0\n", "example.com,*.example.com", "example.com"},
        {RuleKind::Domains, "Bücher.DE", "bücher.de,*.bücher.de", "bücher.de"},
        {RuleKind::Domains, "ÉCOLE.fr", "école.fr,*.école.fr", "école.fr"},
        {RuleKind::Domains, "*.", "*", "*"},  // the trailing dot goes first
        {RuleKind::Domains, "*", "*", "*"},
        {RuleKind::Domains, "*..", "*", "*"},
        {RuleKind::Domains, "*.*.example.com", "*.*.example.com", "*.*.example.com"},
        {RuleKind::Domains, "foo*.example.com", "foo*.example.com", "foo*.example.com"},
        {RuleKind::Domains, "example.com . ", "example.com ,*.example.com ", "example.com "},
        {RuleKind::Domains, "  ", "", "err domain rule cannot be empty"},
        {RuleKind::Domains, "...", "", "err domain rule cannot be empty"},
        {RuleKind::Domains, "", "", "err domain rule cannot be empty"},
        // IP addresses: dotted decimal, RFC 5952, nothing around the address.
        {RuleKind::Ips, " 10.0.0.1 ", "10.0.0.1", "10.0.0.1"},
        {RuleKind::Ips, "2001:DB8:0:0:0:0:0:1", "2001:db8::1", "2001:db8::1"},
        {RuleKind::Ips, "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
        {RuleKind::Ips, "0:0:0:0:0:0:0:2", "::2", "::2"},
        {RuleKind::Ips, "::FFFF:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {RuleKind::Ips, "::ffff:a00:1", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {RuleKind::Ips, "010.0.0.1", "err invalid IP address syntax", "err invalid IP address syntax"},
        {RuleKind::Ips, "10.0.0.1/32", "err invalid IP address syntax", "err invalid IP address syntax"},
        {RuleKind::Ips, "[::1]", "err invalid IP address syntax", "err invalid IP address syntax"},
        {RuleKind::Ips, "fe80::1%eth0", "err invalid IP address syntax", "err invalid IP address syntax"},
        {RuleKind::Ips, "300.1.1.1", "err invalid IP address syntax", "err invalid IP address syntax"},
        {RuleKind::Ips, " \t", "", "err IP rule cannot be empty"},
        // Networks: host bits cleared, prefix kept; the parser's own messages.
        {RuleKind::Cidrs, "10.1.2.3/8", "10.0.0.0/8", "10.0.0.0/8"},
        {RuleKind::Cidrs, " 2001:db8::1/32 ", "2001:db8::/32", "2001:db8::/32"},
        {RuleKind::Cidrs, "192.168.1.255/31", "192.168.1.254/31", "192.168.1.254/31"},
        {RuleKind::Cidrs, "10.0.0.0", "err CIDR must contain prefix length: 10.0.0.0",
         "err CIDR must contain prefix length: 10.0.0.0"},
        {RuleKind::Cidrs, "10.0.0.0/33", "err IPv4 CIDR prefix must be <= 32: 10.0.0.0/33",
         "err IPv4 CIDR prefix must be <= 32: 10.0.0.0/33"},
        {RuleKind::Cidrs, "bad/8", "err invalid CIDR address: bad/8: invalid IP address syntax",
         "err invalid CIDR address: bad/8: invalid IP address syntax"},
        {RuleKind::Cidrs, "", "", "err CIDR rule cannot be empty"},
        // Port rules: lower-cased before the parser, "all" reads as any, a one-port range collapses.
        {RuleKind::Ports, "TCP/80", "tcp/80", "tcp/80"},
        {RuleKind::Ports, "udp/3478-3481", "udp/3478-3481", "udp/3478-3481"},
        {RuleKind::Ports, "all/53", "any/53", "any/53"},
        {RuleKind::Ports, "tcp/80-80", "tcp/80", "tcp/80"},
        {RuleKind::Ports, " UDP:53 ", "udp/53", "udp/53"},
        {RuleKind::Ports, "SCTP/80", "err port rule protocol must be tcp, udp or any: sctp/80",
         "err port rule protocol must be tcp, udp or any: sctp/80"},
        {RuleKind::Ports, "tcp/0", "err port rule cannot use port 0: tcp/0", "err port rule cannot use port 0: tcp/0"},
        {RuleKind::Ports, "tcp/90-80", "err port rule start must be <= end: tcp/90-80",
         "err port rule start must be <= end: tcp/90-80"},
        {RuleKind::Ports, "\u2003", "", "err port rule cannot be empty"},
    };
    // Both entry points are checked per row, so a change to only one of them shows as a mismatch
    // in its own column.
    for (const auto& c : cases) {
        // {:?} prints the input quoted and escaped, which keeps blank and Unicode inputs readable
        // in a failure trace.
        SCOPED_TRACE(fmt::format("{} {:?}", c.kind.as_str(), c.in));
        EXPECT_EQ(batch(c.kind, {c.in}), c.batch);
        EXPECT_EQ(single(c.kind, c.in), c.single);
    }
}

TEST(NormalizeTest, BatchKeepsOrderAndRepeatsAndFailsWhole) {
    // Repeats are not merged: each copy expands again.
    EXPECT_EQ(batch(RuleKind::Domains, {"a.com", "a.com"}), "a.com,*.a.com,a.com,*.a.com");
    // A blank value in the middle drops out without an error, and '*.a.com' still yields the bare
    // name before its wildcard.
    EXPECT_EQ(batch(RuleKind::Domains, {"b.com", " ", "*.a.com"}), "b.com,*.b.com,a.com,*.a.com");
    EXPECT_EQ(batch(RuleKind::Ips, {"a.com", "", "bad value"}), "err invalid IP address syntax");
    // A valid value ahead of the bad one does not make the batch partly succeed.
    EXPECT_EQ(batch(RuleKind::Ips, {"10.0.0.1", "bogus"}), "err invalid IP address syntax");
    // The error names tcp/x and not udp/0, so the batch stops at its first failing value. The text
    // after the last colon comes from the number parser.
    EXPECT_EQ(batch(RuleKind::Ports, {"tcp/80", "tcp/x", "udp/0"}),
              "err invalid port in rule: tcp/x: invalid digit found in string");
    // An empty batch is not an error and yields nothing.
    EXPECT_EQ(batch(RuleKind::Cidrs, {}), "");
}

}  // namespace
}  // namespace tarnwick::rules
