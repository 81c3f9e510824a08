// Query strings of the rule listing and the IP search, and the listing's filter.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/error.hpp"
#include "api/models.hpp"
#include "api/query_string.hpp"

namespace tarnwick::api {
namespace {

// Quotes the text so that an empty value reads differently from an absent one.
std::string show(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

// "offset limit q query filter", or "refused: <text>".
std::string list_outcome(std::string_view query_string) {
    try {
        const auto q = read_rule_list_query(query_string);
        // In the ASCII cases filter() is q trimmed and lowercased whenever q is present, even as
        // an empty string, and otherwise query lowercased.
        return fmt::format("{} {} {} {} {}", q.offset, q.limit, show(q.q), show(q.query), show(q.filter()));
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::BadRequest);
        return "refused: " + e.message();
    }
}

// Offset defaults to 0 and limit to 200, and unknown keys are ignored, even when repeated. Keys
// are percent-decoded but case-sensitive, so %6C%69mit sets limit and LIMIT is ignored. In values
// '+' becomes a space, so +7 reaches the number as " 7" and is refused, while %2B7 decodes to "+7"
// and is accepted. Malformed escapes stay literal, and %FF becomes U+FFFD. The largest u64 is
// accepted, and one more overflows. A repeated key is refused as a duplicate, unless the first
// value already fails to parse, which reports that failure instead. A bare limit is parsed as an
// empty string.
TEST(RuleListQueryTest, Cases) {
    const struct {
        std::string_view query;
        std::string expected;
    } cases[] = {
        {"", "0 200 none none none"},
        {"q=%20Foo%20&query=bar", R"(0 200 " Foo " "bar" "foo")"},
        {"query=BAR", R"(0 200 none "BAR" "bar")"},
        {"q=", R"(0 200 "" none "")"},
        {"q", R"(0 200 "" none "")"},
        {"q=&query=x", R"(0 200 "" "x" "")"},
        {"q=%C3%84%E2%80%83", "0 200 \"\xC3\x84\xE2\x80\x83\" none \"\xC3\xA4\""},
        {"limit=0", "0 0 none none none"},
        {"offset=%2B7&limit=18446744073709551615", "7 18446744073709551615 none none none"},
        {"offset=+7", "refused: Failed to deserialize query string: offset: invalid digit found in string"},
        {"x=1", "0 200 none none none"},
        {"&&limit=5&", "0 5 none none none"},
        {"%6C%69mit=3", "0 3 none none none"},
        {"LIMIT=3", "0 200 none none none"},
        {"q=a+b", R"(0 200 "a b" none "a b")"},
        {"q=a%2Bb", R"(0 200 "a+b" none "a+b")"},
        {"q=a=b", R"(0 200 "a=b" none "a=b")"},
        {"q=%zz%2%", R"(0 200 "%zz%2%" none "%zz%2%")"},
        {"q=%FFx", "0 200 \"\xEF\xBF\xBDx\" none \"\xEF\xBF\xBDx\""},
        {"x=1&x=2", "0 200 none none none"},
        {"offset=-1", "refused: Failed to deserialize query string: offset: invalid digit found in string"},
        {"offset=1x", "refused: Failed to deserialize query string: offset: invalid digit found in string"},
        {"limit=+", "refused: Failed to deserialize query string: limit: invalid digit found in string"},
        {"limit= 5", "refused: Failed to deserialize query string: limit: invalid digit found in string"},
        {"limit=", "refused: Failed to deserialize query string: limit: cannot parse integer from empty string"},
        {"limit", "refused: Failed to deserialize query string: limit: cannot parse integer from empty string"},
        {"offset=18446744073709551616",
         "refused: Failed to deserialize query string: offset: number too large to fit in target type"},
        {"q=a&q=b", "refused: Failed to deserialize query string: duplicate field `q`"},
        {"limit=x&limit=1", "refused: Failed to deserialize query string: limit: invalid digit found in string"},
        {"limit=1&limit=x", "refused: Failed to deserialize query string: duplicate field `limit`"},
        {"q=a&%71=b", "refused: Failed to deserialize query string: duplicate field `q`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(list_outcome(c.query), c.expected);
    }
}

// The IP search query keeps its text untrimmed, ignores fields that belong only to the listing,
// such as an invalid offset, and refuses a repeated query.
TEST(IpSearchQueryTest, Cases) {
    const auto outcome = [](std::string_view query_string) {
        try {
            const auto q = read_ip_search_query(query_string);
            return show(q.query) + " " + show(q.q);
        } catch (const ApiError& e) {
            return "refused: " + e.message();
        }
    };
    EXPECT_EQ(outcome(""), "none none");
    EXPECT_EQ(outcome("query=bad&q=10.0.0.1"), R"("bad" "10.0.0.1")");
    EXPECT_EQ(outcome("query=+10.0.0.1%20"), R"(" 10.0.0.1 " none)");
    EXPECT_EQ(outcome("offset=x&query=1"), R"("1" none)");
    EXPECT_EQ(outcome("query=1&query=2"), "refused: Failed to deserialize query string: duplicate field `query`");
}

TEST(FormPairsTest, SplitsAndDecodes) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Pairs split on '&' and then on the first '='. A missing '=' gives an empty value, and
    // decoding comes after splitting, so %26 and %3D stay inside their pair and %00 yields a NUL
    // byte.
    EXPECT_EQ(parse_form_pairs("a=1&b&=c&d=e=f"), (Pairs{{"a", "1"}, {"b", ""}, {"", "c"}, {"d", "e=f"}}));
    EXPECT_EQ(parse_form_pairs("%26=%3D&x=%00"), (Pairs{{"&", "="}, {"x", std::string(1, '\0')}}));
    // percent_decode alone leaves '+' as it is, keeps the raw 0xFF byte and leaves the invalid %g
    // untouched.
    EXPECT_EQ(percent_decode("a+b%2F%FF%g"), "a+b/\xFF%g");
}

}  // namespace
}  // namespace tarnwick::api
