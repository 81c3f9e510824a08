/*
 * Checks `Message` parsing against captured answers and hand-built bytes: header flags, section
 * counts, answer owners, types and addresses, and EDNS values. Malformed input must be refused
 * with exact error texts. `try_parse` returns a false result and fills an optional `ParseError`,
 * while `parse` throws an `Error` carrying the same text, and several tests drive both. Further
 * cases cover the 255-byte name limit, pointer direction and pointer count, the extended response
 * code from an OPT record, and address records with no data.
 */
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "dns/message.hpp"
#include "dns/text_forms.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using testing::from_hex;

// The expected decoding of one capture. `flags` is the whole 16-bit flag word, and the four counts
// are the sizes of the question, answer, authority and additional sections.
struct Summary {
    std::uint16_t id;
    std::uint16_t flags;
    std::string rcode;
    std::size_t questions, answers, authorities, additionals;
    std::vector<std::string> owners;  // answer owner names as text
    std::vector<std::string> types;   // answer record types
    std::vector<std::string> addresses;
    bool edns;
};

// Decodes the hex answer of the capture at the given index in `testing::kCaptures`.
std::vector<std::uint8_t> answer_of(std::size_t capture) { return from_hex(testing::kCaptures[capture].answer); }

TEST(MessageParse, CapturedAnswers) {
    const Summary expected[] = {
        {0x1111, 0x8580, "NoError", 1, 1, 0, 0, {"www.x.test."}, {"A"}, {"192.0.2.7"}, false},
        {0x2222, 0x8580, "NoError", 1, 1, 0, 1, {"www.x.test."}, {"AAAA"}, {"2001:db8::7"}, true},
        {0x3333,
         0x8580,
         "NoError",
         1,
         3,
         0,
         1,
         {"alias.test.", "target.test.", "target.test."},
         {"CNAME", "A", "A"},
         {"192.0.2.9", "192.0.2.10"},
         true},
        {0x4444, 0x8183, "NXDomain", 1, 0, 0, 0, {}, {}, {}, false},
        {0x5555, 0x8185, "Refused", 1, 0, 0, 0, {}, {}, {}, false},
        {0x6666,
         0x8580,
         "NoError",
         1,
         3,
         0,
         0,
         {"target.test.", "target.test.", "target.test."},
         {"A", "A", "AAAA"},
         {"192.0.2.10", "192.0.2.9", "2001:db8::9"},
         false},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(testing::kCaptures[i].name);
        const auto bytes = answer_of(i);
        const auto message = Message::parse(bytes);
        const auto& want = expected[i];
        EXPECT_EQ(message.header().id, want.id);
        EXPECT_EQ(message.header().flags(), want.flags);
        EXPECT_EQ(response_code_text(message.response_code()), want.rcode);
        EXPECT_EQ(message.questions().size(), want.questions);
        EXPECT_EQ(message.answers().size(), want.answers);
        EXPECT_EQ(message.authorities().size(), want.authorities);
        EXPECT_EQ(message.additionals().size(), want.additionals);
        std::vector<std::string> owners, types, addresses;
        for (const auto& record : message.answers()) {
            owners.push_back(record.name.to_text());
            types.push_back(record_type_text(record.type));
            // `address()` yields a value only for address records with data, so CNAME records add
            // an owner and a type but no address.
            if (const auto address = record.address()) {
                addresses.push_back(address->to_string());
            }
        }
        EXPECT_EQ(owners, want.owners);
        EXPECT_EQ(types, want.types);
        EXPECT_EQ(addresses, want.addresses);
        // `ASSERT` stops the case here, so `edns()` is never dereferenced when it is empty.
        ASSERT_EQ(message.edns().has_value(), want.edns);
        if (want.edns) {
            EXPECT_EQ(message.edns()->udp_payload_size, 1232);
            EXPECT_EQ(message.edns()->version, 0);
            EXPECT_FALSE(message.edns()->dnssec_ok);
        }
    }
}

TEST(MessageParse, HeaderFlagsRoundTrip) {
    // `flags` is 32-bit so the loop can pass 0xFFFF and stop. A 16-bit counter would wrap around
    // and never end. Each sampled word must survive `from_flags` and then `flags()` unchanged.
    for (std::uint32_t flags = 0; flags <= 0xFFFF; flags += 0x0111) {
        EXPECT_EQ(Header::from_flags(1, static_cast<std::uint16_t>(flags)).flags(), flags);
    }
    const auto header = Header::from_flags(7, 0xA9B3);  // QR, opcode 5, RD, RA, AD, CD, rcode 3
    EXPECT_TRUE(header.qr);
    EXPECT_EQ(header.opcode, 5);
    EXPECT_FALSE(header.aa);
    EXPECT_FALSE(header.tc);
    EXPECT_TRUE(header.rd);
    EXPECT_TRUE(header.ra);
    EXPECT_FALSE(header.z);
    EXPECT_TRUE(header.ad);
    EXPECT_TRUE(header.cd);
    EXPECT_EQ(header.rcode, 3);
}

// Every proper prefix of each captured query and answer, including the empty one, must fail. So
// each capture ends exactly where its last record ends.
TEST(MessageParse, EveryCutIsRefused) {
    for (std::size_t i = 0; i < std::size(testing::kCaptures); ++i) {
        SCOPED_TRACE(testing::kCaptures[i].name);
        for (const auto hex : {testing::kCaptures[i].query, testing::kCaptures[i].answer}) {
            const auto bytes = from_hex(hex);
            for (std::size_t length = 0; length < bytes.size(); ++length) {
                EXPECT_FALSE(Message::try_parse(std::span(bytes).first(length))) << "cut to " << length;
            }
        }
    }
}

// One extra byte after the counted records is not read, and parsing still succeeds.
TEST(MessageParse, TrailingBytesAreIgnored) {
    auto bytes = answer_of(0);
    bytes.push_back(0xAB);
    const auto message = Message::parse(bytes);
    EXPECT_EQ(message.answers().size(), 1u);
}

// One corruption case: which capture to start from, how to alter its bytes, and the exact error
// text both parsers must report.
struct Corruption {
    std::string_view name;
    std::size_t capture;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
    std::string_view error;
};

TEST(MessageParse, CorruptedMessagesAreRefused) {
    // In the first capture the question name starts at 12 and the answer's owner is the pointer
    // c00c at offset 28; its A data starts at 40.
    const Corruption cases[] = {
        {"pointer forward", 0, [](auto& b) { b[29] = 0x1E; },
         "dns name compression pointer does not point backwards (name at offset 28)"},
        {"pointer to itself", 0, [](auto& b) { b[29] = 0x1C; },
         "dns name compression pointer does not point backwards (name at offset 28)"},
        {"pointer into the header", 0, [](auto& b) { b[29] = 0x04; },
         "dns name compression pointer does not point backwards (name at offset 28)"},
        {"pointer cut in half", 0,
         [](auto& b) {
             // Cutting to 29 bytes keeps only the first byte of the pointer at 28.
             b.resize(29);
             b[7] = 1;
         },
         "dns message ends inside a name (name at offset 28)"},
        {"label type 0x40", 0, [](auto& b) { b[12] = 0x43; },
         "dns name has a label of an unsupported type (name at offset 12)"},
        {"label type 0x80", 0, [](auto& b) { b[12] = 0x83; },
         "dns name has a label of an unsupported type (name at offset 12)"},
        {"label runs past the end", 0, [](auto& b) { b[12] = 0x3F; },
         "dns message ends inside a name (name at offset 12)"},
        {"A data of 5 bytes", 0,
         [](auto& b) {
             // Raising the A data length to 5 and adding a byte keeps the data inside the message,
             // so the length check fails rather than the end-of-data check.
             b[39] = 5;
             b.push_back(0);
         },
         "dns address record at offset 28 has data of the wrong length"},
        {"A data of 3 bytes", 0,
         [](auto& b) {
             // The data length drops to 3 and the last byte goes, leaving a consistent but
             // wrong-sized A record.
             b[39] = 3;
             b.pop_back();
         },
         "dns address record at offset 28 has data of the wrong length"},
        {"AAAA data of 4 bytes", 1,
         [](auto& b) {
             // In the AAAA capture, data also starts at 40. Erasing bytes 44 to 55 leaves 4 of the
             // 16 address bytes.
             b[39] = 4;
             b.erase(b.begin() + 44, b.begin() + 56);
         },
         "dns address record at offset 28 has data of the wrong length"},
        {"record data past the end", 0, [](auto& b) { b[39] = 5; },
         "dns message ends inside the resource record at offset 28"},
        {"one answer more than sent", 0, [](auto& b) { b[7] = 2; },
         "dns message ends inside a name (name at offset 44)"},
        {"a question more than sent", 3, [](auto& b) { b[5] = 2; },
         "dns message ends inside a name (name at offset 27)"},
        {"question without type and class", 3, [](auto& b) { b.resize(25); },
         "dns message ends inside the question at offset 12"},
        {"second OPT record", 1,
         [](auto& b) {
             // The additional count rises to 2 and the last 11 bytes, the OPT record, are copied
             // after it. In this 67-byte capture, the copy therefore starts at offset 67.
             b[11] = 2;
             const std::vector<std::uint8_t> opt(b.end() - 11, b.end());
             b.insert(b.end(), opt.begin(), opt.end());
         },
         "dns message has a second OPT record at offset 67"},
        {"longer than 65535 bytes", 0, [](auto& b) { b.resize(65536); }, "dns message is longer than 65535 bytes"},
        {"header cut", 0, [](auto& b) { b.resize(11); }, "dns message is shorter than its 12-byte header"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto bytes = answer_of(test.capture);
        test.corrupt(bytes);
        // The same bytes go through `try_parse` and `parse`, and the error text must be identical
        // from both.
        ParseError error;
        EXPECT_FALSE(Message::try_parse(bytes, &error));
        EXPECT_EQ(error.to_string(), test.error);
        try {
            (void)Message::parse(bytes);
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.inline_text(), test.error);
        }
    }
}

// Builds a message whose one answer's owner is the name spelled by `name_bytes` at offset 12+5.
std::vector<std::uint8_t> with_owner(const std::vector<std::uint8_t>& name_bytes) {
    // Id 1, flags 0x8180, no question and one answer, so the owner name begins right after the
    // 12-byte header.
    std::vector<std::uint8_t> bytes = {0, 1, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0};
    bytes.insert(bytes.end(), name_bytes.begin(), name_bytes.end());
    // Type 1, class 1, a zero TTL and a data length of 0.
    const std::uint8_t rest[] = {0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), std::begin(rest), std::end(rest));
    return bytes;
}

TEST(MessageParse, NameLimits) {
    // `label(n)` is a length byte followed by n 'a' bytes.
    const auto label = [](std::size_t length) {
        std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(length)};
        bytes.resize(length + 1, 'a');
        return bytes;
    };
    const auto name = [&](std::vector<std::size_t> lengths) {
        std::vector<std::uint8_t> bytes;
        for (const auto length : lengths) {
            const auto l = label(length);
            bytes.insert(bytes.end(), l.begin(), l.end());
        }
        bytes.push_back(0);
        return bytes;
    };
    // 63+63+63+61 labels take 4+250 bytes plus the root: 255 exactly.
    const auto longest = with_owner(name({63, 63, 63, 61}));
    EXPECT_TRUE(Message::try_parse(longest));
    // Raising the last label to 62 makes the name 256 bytes, one past the limit.
    const auto too_long = with_owner(name({63, 63, 63, 62}));
    ParseError error;
    EXPECT_FALSE(Message::try_parse(too_long, &error));
    EXPECT_EQ(error.to_string(), "dns name is longer than 255 bytes (name at offset 12)");

    // The same limit across pointers: a 192-byte name at 12, then a name adding 64 bytes before it.
    std::vector<std::uint8_t> bytes = {0, 1, 0x81, 0x80, 0, 0, 0, 2, 0, 0, 0, 0};
    const auto first = name({63, 63, 63});
    bytes.insert(bytes.end(), first.begin(), first.end());
    const std::uint8_t record_tail[] = {0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), std::begin(record_tail), std::end(record_tail));
    // `second_at` is where the second owner starts, and it is the offset the error must name.
    const std::size_t second_at = bytes.size();
    const auto prefix = label(63);
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
    // The 63-byte label is followed by a pointer back to the first name at 12, so the limit must
    // count bytes reached through pointers as well.
    bytes.insert(bytes.end(), {0xC0, 0x0C});
    bytes.insert(bytes.end(), std::begin(record_tail), std::end(record_tail));
    EXPECT_FALSE(Message::try_parse(bytes, &error));
    EXPECT_EQ(error.to_string(), fmt::format("dns name is longer than 255 bytes (name at offset {})", second_at));
}

TEST(MessageParse, PointerChainsMustDescend) {
    // Record data at 23 spells "a" and a pointer to 27, where the second owner points back to 23:
    // each pointer alone points backwards, together they would loop.
    const std::vector<std::uint8_t> loop = {0,    1,   0x81, 0x80, 0, 0, 0, 2, 0, 0, 0, 0,
                                            0,    0,   99,   0,    1, 0, 0, 0, 0, 0, 4,  // root owner, type 99
                                            1,    'a', 0xC0, 27,                         // its data at 23
                                            0xC0, 23,  0,    99,   0, 1, 0, 0, 0, 0, 0, 0};
    ParseError error;
    EXPECT_FALSE(Message::try_parse(loop, &error));
    // The error names offset 27, the second owner, whose pointer chain would lead back to itself.
    EXPECT_EQ(error.to_string(), "dns name compression pointer does not point backwards (name at offset 27)");

    // A descending chain: c. at 12, b.c. at 19 pointing to 12, a.b.c. at 27 pointing to 19.
    const std::vector<std::uint8_t> chain = {0,  1, 0x81, 0x80, 0, 2,   0,    1,  0, 0, 0, 0,   1, 'c', 0,
                                             0,  1, 0,    1,    1, 'b', 0xC0, 12, 0, 1, 0, 1,   1, 'a', 0xC0,
                                             19, 0, 1,    0,    1, 0,   0,    0,  0, 0, 4, 192, 0, 2,   1};
    const auto message = Message::parse(chain);
    EXPECT_EQ(message.questions()[1].name.to_text(), "b.c.");
    EXPECT_EQ(message.answers().front().name.to_text(), "a.b.c.");
    // `wire_length` is 7, the length of a.b.c. written out in full, although this owner takes only
    // 4 bytes in the message.
    EXPECT_EQ(message.answers().front().name.wire_length(), 7u);
    EXPECT_EQ(message.answers().front().address(), IpAddress::from_str("192.0.2.1"));
}

// Record data at 23 holds the name "a." and then `hops` pointers, each to the one before; the second
// record's owner points to the last of them.
std::vector<std::uint8_t> pointer_chain(std::size_t hops) {
    std::vector<std::uint8_t> data = {1, 'a', 0};
    // `previous` starts at 23, where "a." begins in the record data.
    std::size_t previous = 23;
    for (std::size_t i = 0; i < hops; ++i) {
        // `at` is the message offset of the pointer about to be appended, so the next hop can
        // point back to it.
        const std::size_t at = 23 + data.size();
        data.push_back(static_cast<std::uint8_t>(0xC0 | previous >> 8));
        data.push_back(static_cast<std::uint8_t>(previous));
        previous = at;
    }
    // Header with two answers and no question, then a root owner, type 99, class 1 and a zero TTL.
    // The data length follows.
    std::vector<std::uint8_t> bytes = {0, 1, 0x81, 0x80, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 99, 0, 1, 0, 0, 0, 0};
    bytes.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The second record's owner points at the last hop, followed by type 99, class 1, a zero TTL
    // and empty data.
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(0xC0 | previous >> 8), static_cast<std::uint8_t>(previous), 0,
                               99, 0, 1, 0, 0, 0, 0, 0, 0});
    return bytes;
}

// The owner's pointer plus 126 hops makes 127 pointers, which is allowed. One more hop is refused.
// The second owner fills the last 12 bytes, so the error names offset `size - 12`.
TEST(MessageParse, PointerCountIsBounded) {
    const auto longest = pointer_chain(126);  // the owner's pointer and 126 more
    const auto message = Message::parse(longest);
    EXPECT_EQ(message.answers()[1].name.to_text(), "a.");
    const auto too_many = pointer_chain(127);
    ParseError error;
    EXPECT_FALSE(Message::try_parse(too_many, &error));
    EXPECT_EQ(error.to_string(),
              fmt::format("dns name has more than 127 compression pointers (name at offset {})", too_many.size() - 12));
}

// `response_code` puts the OPT's extended bits above the header's 4 bits. For example, 7 + 1 × 16
// = 23 is BADCOOKIE, and 15 + 255 × 16 = 4095. `header().rcode` keeps only the 4-bit value.
TEST(MessageParse, ExtendedResponseCode) {
    struct Case {
        std::uint8_t header_rcode;
        std::uint8_t extended;
        std::string_view text;
    };
    const Case cases[] = {
        {0, 0, "NoError"},      {3, 0, "NXDomain"},          {0, 1, "BADSIG"}, {3, 1, "BADMODE"}, {7, 1, "BADCOOKIE"},
        {11, 0, "Unknown(11)"}, {15, 0xFF, "Unknown(4095)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        const auto bytes = testing::encode({.header = {.qr = true, .rcode = test.header_rcode},
                                            .additionals = {testing::opt_record(4096, test.extended)}});
        const auto message = Message::parse(bytes);
        EXPECT_EQ(response_code_text(message.response_code()), test.text);
        EXPECT_EQ(message.header().rcode, test.header_rcode);
    }
    // An OPT record outside the additional section is only a record.
    const auto misplaced = testing::encode({.header = {.qr = true}, .answers = {testing::opt_record(512, 1)}});
    EXPECT_FALSE(Message::parse(misplaced).edns());
    EXPECT_EQ(Message::parse(misplaced).response_code(), 0);
}

TEST(MessageParse, AddressRecordsWithoutData) {
    // Empty A and AAAA data is accepted here with classes ANY and NONE and opcode 5. `address()`
    // then yields nothing rather than failing.
    const auto bytes = testing::encode({.header = {.opcode = 5},
                                        .answers = {{"x.test.", record_type::A, {}, 0, record_class::ANY},
                                                    {"x.test.", record_type::AAAA, {}, 0, record_class::NONE}}});
    const auto message = Message::parse(bytes);
    ASSERT_EQ(message.answers().size(), 2u);
    EXPECT_FALSE(message.answers()[0].address());
    EXPECT_FALSE(message.answers()[1].address());
}

}  // namespace
}  // namespace tarnwick::dns
