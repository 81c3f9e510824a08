/*
 * Tests client_text, client_chain and client_text_kept. A value quoted from a client is escaped
 * for a log record; when it is longer than the limit, it is cut on a whole unit and its full byte
 * length is appended. The limit counts the value's bytes before escaping. Each message of an error
 * chain is cut on its own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/client_text.hpp"
#include "common/log.hpp"

namespace tarnwick::log {
namespace {

// Concatenates count copies of unit; a count of 0 gives an empty string.
std::string repeated(std::size_t count, std::string_view unit) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

// The cut lands on the last whole unit (a well-formed sequence or a stray byte) that ends within
// the limit, and the record escapes only what is kept, so its tail never shows half an escape.
TEST(ClientTextTest, LongValuesAreCutOnAWholeUnit) {
    // 1023 bytes, so any unit placed next straddles or ends on the 1024-byte limit.
    const std::string a1023(1023, 'a');
    struct Case {
        const char* what;
        std::string value;
        std::string shown;  // the record's message
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"short", "/api/v1/health?q=1", "/api/v1/health?q=1"},
        {"short, escaped whole", "\xc2\x9b\xff\n", "\\u{9b}\\xff\n | "},
        {"at the limit", std::string(1024, 'a'), std::string(1024, 'a')},
        {"one byte over", std::string(1025, 'a'), std::string(1024, 'a') + "...[1025 bytes]"},
        {"1.9 MB", std::string(1'900'000, 'v'), std::string(1024, 'v') + "...[1900000 bytes]"},
        {"two-byte sequence across the limit", a1023 + "\xc3\xa9" + "b", a1023 + "...[1026 bytes]"},
        {"two-byte sequence ending on it", a1023 + "b\xc3\xa9", a1023 + "b...[1026 bytes]"},
        {"CSI across the limit", a1023 + "\xc2\x9b" + "31m", a1023 + "...[1028 bytes]"},
        {"RLO across the limit", std::string(1022, 'a') + "\xe2\x80\xae" + "x",
         std::string(1022, 'a') + "...[1026 bytes]"},
        {"four-byte sequence across the limit", std::string(1021, 'a') + "\xf0\x9f\x98\x80",
         std::string(1021, 'a') + "...[1025 bytes]"},
        {"four-byte sequence ending on it", std::string(1020, 'a') + "\xf0\x9f\x98\x80" + "z",
         std::string(1020, 'a') + "\xf0\x9f\x98\x80...[1025 bytes]"},
        {"stray bytes are cut between any two", std::string(2000, '\xff'), repeated(1024, "\\xff") + "...[2000 bytes]"},
        {"a short sequence is one unit", a1023 + "\xe2\x80" + "x", a1023 + "...[1026 bytes]"},
        {"C1 up to the limit", repeated(512, "\xc2\x9b") + "x", repeated(512, "\\u{9b}") + "...[1025 bytes]"},
        {"line breaks keep their mark", repeated(600, "a\n"), repeated(512, "a\n | ") + "...[1200 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // client_text is formatted inside a message as a log call would do it; format_record adds
        // the "[*] " prefix and the newline.
        const std::string message = fmt::format("path={} status=200", client_text(c.value));
        EXPECT_EQ(format_record(Level::Info, message, false), "[*] path=" + c.shown + " status=200\n");
    }
}

TEST(ClientTextTest, EachMessageOfAChainIsCutOnItsOwn) {
    const std::string value(5000, 'x');
    // The inner message is 33 bytes of prefix plus 5000, 5033 in all. Its first 1024 bytes keep
    // the prefix and 991 x's, while the short outer context stays whole.
    const Error error = Error("CIDR must contain prefix length: " + value).context("cannot add rules for app=alpha");
    EXPECT_EQ(fmt::format("api request failed: {}", client_chain(error)),
              "api request failed: cannot add rules for app=alpha: CIDR must contain prefix length: " +
                  std::string(1024 - 33, 'x') + "...[5033 bytes]");
    // Both long messages are cut separately, the short middle one stays, and ": " separates them.
    const Error nested(std::vector<std::string>{std::string(2000, 'n'), "middle", std::string(1500, 'i')});
    EXPECT_EQ(fmt::format("{}", client_chain(nested)),
              std::string(1024, 'n') + "...[2000 bytes]: middle: " + std::string(1024, 'i') + "...[1500 bytes]");
    using Chain = std::vector<std::string>;
    // Short chains, empty messages included, print exactly as inline_text.
    for (const Error& short_chain : {Error("only"), Error(Chain{"", "inner"}), Error(Chain{"outer", "", "inner"})}) {
        EXPECT_EQ(fmt::format("{}", client_chain(short_chain)), short_chain.inline_text());
    }
}

TEST(ClientTextTest, KeptLengthNeverSplitsASequence) {
    // Leads from 1016 to 1024, with units of 2, 3 and 4 bytes, put the unit before, across and
    // just past the limit.
    for (std::size_t lead = 1016; lead <= 1024; ++lead) {
        for (const std::string_view unit : {"\xc3\xa9", "\xe2\x80\xae", "\xf0\x9f\x98\x80"}) {
            SCOPED_TRACE(testing::Message() << lead << " + " << unit.size());
            const std::string value = std::string(lead, 'a') + std::string(unit) + std::string(100, 'b');
            const std::size_t kept = client_text_kept(value);
            EXPECT_LE(kept, kClientTextLimit);
            // Kept is at most 3 bytes short of the limit, as no unit is longer than 4 bytes. It
            // never ends inside the unit: with lead 1023 and the 3-byte unit spanning bytes 1024
            // to 1026, kept must be 1023.
            EXPECT_GT(kept + 4, kClientTextLimit);
            EXPECT_TRUE(kept <= lead || kept >= lead + unit.size()) << kept;
        }
    }
}

}  // namespace
}  // namespace tarnwick::log
