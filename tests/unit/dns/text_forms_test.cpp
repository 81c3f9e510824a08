/*
 * Checks the names that record_type_text, response_code_text and record_class_text give for DNS
 * codes, including codes with no name, which must come out as Unknown(n) with the decimal code.
 */
#include <gtest/gtest.h>

#include "dns/text_forms.hpp"

namespace tarnwick::dns {
namespace {

// One code with the exact text expected for it; the same shape serves types, response codes and
// classes.
struct Case {
    std::uint16_t code;
    std::string_view text;
};

TEST(TextForms, RecordTypes) {
    // Codes without a name sit between named ones, such as 3, 99, 253 and 256, and the extremes 0
    // and 65535 are covered too.
    const Case cases[] = {
        {0, "ZERO"},
        {1, "A"},
        {2, "NS"},
        {3, "Unknown(3)"},
        {5, "CNAME"},
        {6, "SOA"},
        {10, "NULL"},
        {12, "PTR"},
        {13, "HINFO"},
        {15, "MX"},
        {16, "TXT"},
        {24, "SIG"},
        {25, "KEY"},
        {28, "AAAA"},
        {33, "SRV"},
        {35, "NAPTR"},
        {41, "OPT"},
        {43, "DS"},
        {44, "SSHFP"},
        {46, "RRSIG"},
        {47, "NSEC"},
        {48, "DNSKEY"},
        {50, "NSEC3"},
        {51, "NSEC3PARAM"},
        {52, "TLSA"},
        {59, "CDS"},
        {60, "CDNSKEY"},
        {61, "OPENPGPKEY"},
        {62, "CSYNC"},
        {64, "SVCB"},
        {65, "HTTPS"},
        {99, "Unknown(99)"},
        {250, "TSIG"},
        {251, "IXFR"},
        {252, "AXFR"},
        {253, "Unknown(253)"},
        {255, "ANY"},
        {256, "Unknown(256)"},
        {257, "CAA"},
        {65305, "ANAME"},
        {65535, "Unknown(65535)"},
    };
    for (const auto& test : cases) {
        // The code is streamed on failure, since several expected texts would otherwise look
        // alike.
        EXPECT_EQ(record_type_text(test.code), test.text) << test.code;
    }
}

TEST(TextForms, ResponseCodes) {
    // Response codes run past 15, where the extended codes BADSIG to BADCOOKIE have names, up to
    // 4095, the largest 12-bit code.
    const Case cases[] = {
        {0, "NoError"},    {1, "FormErr"},      {2, "ServFail"},         {3, "NXDomain"}, {4, "NotImp"},
        {5, "Refused"},    {6, "YXDomain"},     {7, "YXRRSet"},          {8, "NXRRSet"},  {9, "NotAuth"},
        {10, "NotZone"},   {11, "Unknown(11)"}, {15, "Unknown(15)"},     {16, "BADSIG"},  {17, "BADKEY"},
        {18, "BADTIME"},   {19, "BADMODE"},     {20, "BADNAME"},         {21, "BADALG"},  {22, "BADTRUNC"},
        {23, "BADCOOKIE"}, {24, "Unknown(24)"}, {4095, "Unknown(4095)"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(response_code_text(test.code), test.text) << test.code;
    }
}

TEST(TextForms, RecordClasses) {
    // Only IN, CH, HS, NONE and ANY have names; class 2 and 1232 fall back to Unknown(n).
    const Case cases[] = {
        {0, "Unknown(0)"}, {1, "IN"},     {2, "Unknown(2)"}, {3, "CH"},
        {4, "HS"},         {254, "NONE"}, {255, "ANY"},      {1232, "Unknown(1232)"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(record_class_text(test.code), test.text) << test.code;
    }
}

}  // namespace
}  // namespace tarnwick::dns
