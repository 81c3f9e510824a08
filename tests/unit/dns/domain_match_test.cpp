#include <gtest/gtest.h>

#include "dns/domain_match.hpp"
#include "dns/name.hpp"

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

TEST(DomainMatch, RulesInAceFormReadAsQuestionNames) {
    struct Case {
        std::string_view rule;
        std::string_view normalized;
        std::string_view question;  // wire name whose text the rule must match, or empty
    };
    const Case cases[] = {
        {"xn--bcher-kva.de",
         "b\xc3\xbc"
         "cher.de",
         "www.xn--bcher-kva.de."},
        {"XN--BCHER-KVA.DE.",
         "b\xc3\xbc"
         "cher.de",
         "xn--bcher-kva.de."},
        {"*.xn--p1ai", "*.\xd1\x80\xd1\x84", "xn--e1afmkfd.xn--p1ai."},
        {"Mail.xn--e1afmkfd.XN--p1ai", "mail.\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84",
         "MAIL.xn--e1afmkfd.xn--p1ai."},
        {"B\xc3\x9c"
         "cher.de",
         "b\xc3\xbc"
         "cher.de",
         "xn--bcher-kva.de."},                           // Unicode rules as before
        {"xn--zz.test", "xn--zz.test", "xn--zz.test."},  // no valid punycode: kept
        {"xn--.test", "xn--.test", ""},
        {"xn--a b-tda.test", "xn--a b-tda.test", ""},  // would decode to a blank: kept
        {"  Example.COM  ", "example.com", ""},
        {"Example.COM. ", "example.com.", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rule);
        const auto rule = normalize_domain_rule(std::string(test.rule));
        EXPECT_EQ(rule, test.normalized);
        if (!test.question.empty()) {
            const auto name = normalize_domain(WireName::from_text(test.question).view().to_text());
            EXPECT_TRUE(domain_matches(name, rule)) << name;
        }
    }
}

}  // namespace
}  // namespace tarnwick::dns
