/*
 * Turns DNS record types, record classes and response codes into their text names. Each lookup
 * scans a small constant table of code and name pairs, and any code missing from the table gets
 * the text "Unknown(n)".
 */
#include "dns/text_forms.hpp"

#include <fmt/format.h>
#include <string_view>

namespace tarnwick::dns {
namespace {

struct Mnemonic {
    std::uint16_t code;
    std::string_view text;
};

constexpr Mnemonic kRecordTypes[] = {
    {0, "ZERO"},   {1, "A"},        {2, "NS"},          {5, "CNAME"},  {6, "SOA"},         {10, "NULL"},
    {12, "PTR"},   {13, "HINFO"},   {15, "MX"},         {16, "TXT"},   {24, "SIG"},        {25, "KEY"},
    {28, "AAAA"},  {33, "SRV"},     {35, "NAPTR"},      {41, "OPT"},   {43, "DS"},         {44, "SSHFP"},
    {46, "RRSIG"}, {47, "NSEC"},    {48, "DNSKEY"},     {50, "NSEC3"}, {51, "NSEC3PARAM"}, {52, "TLSA"},
    {59, "CDS"},   {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"}, {64, "SVCB"},       {65, "HTTPS"},
    {250, "TSIG"}, {251, "IXFR"},   {252, "AXFR"},      {255, "ANY"},  {257, "CAA"},       {65305, "ANAME"},
};

// Class 2 has no entry, so it reads "Unknown(2)".
constexpr Mnemonic kRecordClasses[] = {
    {1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"},
};

// Codes 11 to 15 have no entry and read as Unknown; the extended codes 16 to 23 are listed.
constexpr Mnemonic kResponseCodes[] = {
    {0, "NoError"},  {1, "FormErr"},  {2, "ServFail"},  {3, "NXDomain"},   {4, "NotImp"},
    {5, "Refused"},  {6, "YXDomain"}, {7, "YXRRSet"},   {8, "NXRRSet"},    {9, "NotAuth"},
    {10, "NotZone"}, {16, "BADSIG"},  {17, "BADKEY"},   {18, "BADTIME"},   {19, "BADMODE"},
    {20, "BADNAME"}, {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
};

// "Unknown(65535)" fits the short-string buffer, so no text here allocates.
template <std::size_t N>
std::string lookup(const Mnemonic (&table)[N], std::uint16_t code) {
    // A linear scan where the first matching code wins; each table holds at most a few dozen
    // entries.
    for (const auto& entry : table) {
        if (entry.code == code) {
            return std::string(entry.text);
        }
    }
    // Example: a code of 99 that appears in no table gives "Unknown(99)".
    return fmt::format("Unknown({})", code);
}

}  // namespace

std::string record_type_text(std::uint16_t type) { return lookup(kRecordTypes, type); }

std::string record_class_text(std::uint16_t klass) { return lookup(kRecordClasses, klass); }

std::string response_code_text(std::uint16_t code) { return lookup(kResponseCodes, code); }

}  // namespace tarnwick::dns
