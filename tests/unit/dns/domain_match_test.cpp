#include "dns/domain_match.hpp"

#include <gtest/gtest.h>

namespace tarnwick::dns {
namespace {

TEST(DomainMatch, Normalize) {
    struct Case {
        std::string_view input;
        std::string_view normalized;
    };
    const Case cases[] = {
        {"Example.COM.", "example.com"},
        {"Mail.Example.COM..", "mail.example.com"},
        {".", ""},
        {"...", ""},
        {"", ""},
        {" a.b ", "a.b"},
        {"Example.COM. ", "example.com."},  // the blank hides the dot from the first step
        {" Example.COM.", "example.com"},
        {"\t\r\nExample.com\xc2\xa0", "example.com"},  // no-break space is white space
        {"\xe2\x80\x83x.test.", "x.test"},             // em space
        {"B\xc3\x9c"
         "CHER.Example",
         "b\xc3\xbc"
         "cher.example"},
        {"STRASSE.\xe1\xba\x9e", "strasse.\xc3\x9f"},  // capital sharp s lowers to sharp s
        {"*.Example.com", "*.example.com"},
        {"a\\032b.", "a\\032b"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(normalize_domain(std::string(test.input)), test.normalized) << test.input;
    }
}

TEST(DomainMatch, Rules) {
    struct Case {
        std::string_view name;
        std::string_view rule;
        bool matches;
    };
    const Case cases[] = {
        // Wildcards reach every depth below their base, never the base itself.
        {"a.example.com", "*.example.com", true},
        {"b.a.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"badexample.com", "*.example.com", false},
        {"a.badexample.com", "*.example.com", false},
        {"example.com.evil", "*.example.com", false},
        {".example.com", "*.example.com", true},
        // Plain rules match the name and everything below it.
        {"example.com", "example.com", true},
        {"a.example.com", "example.com", true},
        {"x.y.example.com", "example.com", true},
        {"badexample.com", "example.com", false},
        {"example.co", "example.com", false},
        {"com", "example.com", false},
        // Odd rules.
        {"a.example.com", "*.", false},
        {"", "*.", false},
        {".", "*.", false},
        {"*", "*", true},
        {"a.*", "*", true},
        {"a", "*", false},
        {"a.b", "*", false},
        {"*.example.com", "*.example.com", true},      // the name "*.example.com" lies below example.com
        {"x.*.example.com", "*.*.example.com", true},  // a star inside a rule is no pattern
        {"x.y.example.com", "*.*.example.com", false},
        {"x.*.example.com", "*.example.com", true},
        // Byte for byte: nothing is normalised here.
        {"A.example.com", "a.example.com", false},
        {"example.com", "example.com.", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(domain_matches(test.name, test.rule), test.matches) << test.name << " ~ " << test.rule;
    }
}

}  // namespace
}  // namespace tarnwick::dns
