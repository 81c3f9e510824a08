// The list form of an app's arguments in its spawning record.
#include <gtest/gtest.h>

#include "process/args_list_text.hpp"

namespace tarnwick::process {
namespace {

// One row per case: the name, the arguments, and the exact text expected.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    const char* text;
};

TEST(ArgsListTextTest, QuotesAndEscapesEachArgument) {
    const ArgsCase cases[] = {
        {"empty", {}, "[]"},
        {"one", {"30"}, R"(["30"])"},
        {"several, blank and empty", {"-c", "a b", ""}, R"(["-c", "a b", ""])"},
        {"quote and backslash", {"say \"hi\"", "C:\\dir\\"}, R"(["say \"hi\"", "C:\\dir\\"])"},
        {"single quote stays", {"it's"}, R"(["it's"])"},
        {"named control characters", {"a\tb\nc\rd"}, R"(["a\tb\nc\rd"])"},
        {"NUL", {std::string("a\0b", 3)}, R"(["a\0b"])"},
        {"other control characters", {"\x01\x1b[1m\x1f\x7f"}, R"(["\u{1}\u{1b}[1m\u{1f}\u{7f}"])"},
        {"C1 control characters", {"x\xc2\x80y\xc2\x9f"}, R"(["x\u{80}y\u{9f}"])"},
        {"other text stays", {"é\xc2\xa0日本", "\xf0\x9f\x98\x80"}, "[\"é\xc2\xa0日本\", \"\xf0\x9f\x98\x80\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(args_list_text(c.args), c.text);
    }
}

}  // namespace
}  // namespace tarnwick::process
