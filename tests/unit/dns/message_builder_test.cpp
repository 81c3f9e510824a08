/*
 * Checks MessageBuilder's encoding byte for byte against hex. Names are compressed into pointers
 * to earlier equal suffixes, and case is kept. Compression reaches names written far earlier, and
 * captured answers re-encode to their captured bytes. The builder refuses records added after a
 * later section has begun and messages larger than 65535 bytes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "dns/message_builder.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using testing::from_hex;
using testing::to_hex;

// Each case gives a layout for testing::encode and the expected bytes. Suffixes are compared byte
// for byte, so names that differ in case share only the suffix that is equal. Every encoded
// message must also parse.
TEST(MessageBuilder, CompressesRepeatedNamesAndKeepsCase) {
    struct Case {
        std::string_view name;
        testing::Layout layout;
        std::string_view hex;
    };
    const Case cases[] = {
        {"owner equal to the question becomes a pointer",
         {.header = {.id = 0xBEEF, .qr = true, .rd = true, .ra = true},
          .questions = {{"Dash.Local.", record_type::A}},
          .answers = {testing::a_record("Dash.Local.", "192.0.2.1")}},
         "beef81800001000100000000"
         "0444617368054c6f63616c0000010001"
         "c00c00010001 0000003c 0004 c0000201"},
        {"a shared suffix becomes a pointer after the new labels",
         {.header = {.id = 1},
          .questions = {{"www.example.com.", record_type::A}},
          .answers = {testing::a_record("mail.example.com.", "192.0.2.2")}},
         "000100000001000100000000"
         "03777777076578616d706c6503636f6d0000010001"
         "046d61696cc010 00010001 0000003c 0004 c0000202"},
        {"names differing in case share only the equal suffix",
         {.header = {.id = 1},
          .questions = {{"www.EXAMPLE.com.", record_type::A}},
          .answers = {testing::a_record("www.example.com.", "192.0.2.3")}},
         "000100000001000100000000"
         "03777777074558414d504c4503636f6d0000010001"
         "03777777076578616d706c65c018 00010001 0000003c 0004 c0000203"},
        {"pointers chain through earlier records",
         {.header = {.id = 1},
          .answers = {testing::a_record("b.c.", "192.0.2.4"), testing::a_record("a.b.c.", "192.0.2.5"),
                      testing::a_record("a.b.c.", "192.0.2.6")}},
         "000100000000000300000000"
         "0162016300 00010001 0000003c 0004 c0000204"
         "0161c00c 00010001 0000003c 0004 c0000205"
         "c01f 00010001 0000003c 0004 c0000206"},
        {"root and records in every section",
         {.header = {.id = 2, .qr = true, .opcode = 2, .aa = true, .tc = true, .rcode = 3},
          .questions = {{".", record_type::NS}},
          .answers = {testing::cname_record("x.", "y.")},
          .authorities = {{"x.", record_type::TXT, {1, 'z'}}},
          .additionals = {testing::opt_record(1232, 0)}},
         "0002 9603 0001 0001 0001 0001 00 0002 0001"
         "017800 00050001 0000003c 0003 017900"
         "c011 00100001 0000003c 0002 017a"
         "00 0029 04d0 00000000 0000"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::string expected(test.hex);
        // The spaces in the hex only group fields for reading and are removed before comparing.
        std::erase(expected, ' ');
        const auto bytes = testing::encode(test.layout);
        EXPECT_EQ(to_hex(bytes), expected);
        EXPECT_TRUE(Message::try_parse(bytes));
    }
}

TEST(MessageBuilder, CompressesAgainstEveryEarlierName) {
    // 300 names written once, then each again: every repeat is a 2-byte pointer however far back
    // its name was written.
    const auto build = [](bool repeat) {
        // Adds 300 distinct names as questions and, when repeat is set, 300 answers that reuse
        // them.
        MessageBuilder builder(Header{.id = 1});
        std::vector<WireName> names;
        for (int i = 0; i < 300; ++i) {
            names.push_back(WireName::from_text(fmt::format("host{}.zone{}.example.", i, i % 7)));
            builder.add_question(names.back().view(), record_type::A, record_class::IN);
        }
        // The answers run in reverse, so the last one points back to the very first name written.
        for (int i = 299; repeat && i >= 0; --i) {
            builder.add_record(Section::Answer, names[static_cast<std::size_t>(i)].view(), record_type::A,
                               record_class::IN, 0, std::vector<std::uint8_t>(4));
        }
        return std::move(builder).finish();
    };
    const auto once = build(false);
    const auto twice = build(true);
    // Each repeated answer adds a 2-byte pointer, 10 fixed bytes (type 2, class 2, TTL 4, data
    // length 2) and 4 data bytes. That is 16 bytes, so 300 answers add 4800 bytes.
    EXPECT_EQ(twice.size(), once.size() + 300 * (2 + 10 + 4));
    const auto message = Message::parse(twice);
    ASSERT_EQ(message.answers().size(), 300u);
    EXPECT_EQ(message.answers()[0].name.to_text(), "host299.zone5.example.");
    EXPECT_EQ(message.answers()[299].name.to_text(), "host0.zone0.example.");
}

// Rebuilds each captured answer from its parsed header, questions and records. The header,
// response code and the names, TTLs and addresses of the answers must all survive the round trip.
TEST(MessageBuilder, ReencodesCapturedAnswers) {
    for (const auto& capture : testing::kCaptures) {
        SCOPED_TRACE(capture.name);
        const auto original_bytes = from_hex(capture.answer);
        const auto original = Message::parse(original_bytes);
        MessageBuilder builder(original.header());
        for (const auto& q : original.questions()) {
            builder.add_question(q.name, q.type, q.klass);
        }
        const auto copy = [&](Section section, std::span<const ResourceRecord> records) {
            for (const auto& r : records) {
                builder.add_record(section, r.name, r.type, r.klass, r.ttl, r.rdata);
            }
        };
        copy(Section::Answer, original.answers());
        copy(Section::Authority, original.authorities());
        copy(Section::Additional, original.additionals());
        const auto bytes = std::move(builder).finish();
        const auto again = Message::parse(bytes);
        EXPECT_EQ(again.header(), original.header());
        EXPECT_EQ(again.response_code(), original.response_code());
        ASSERT_EQ(again.answers().size(), original.answers().size());
        for (std::size_t i = 0; i < again.answers().size(); ++i) {
            EXPECT_EQ(again.answers()[i].name.to_text(), original.answers()[i].name.to_text());
            EXPECT_EQ(again.answers()[i].ttl, original.answers()[i].ttl);
            EXPECT_EQ(again.answers()[i].address(), original.answers()[i].address());
        }
        // dnsmasq compresses as this encoder does, except for owners that point into CNAME data.
        if (capture.name.find("CNAME") == std::string_view::npos) {
            EXPECT_EQ(to_hex(bytes), capture.answer);
        }
    }
}

TEST(MessageBuilder, Refusals) {
    {
        // After a record goes into Authority, adding an answer, adding a question, or adding a
        // record to the Question section each throws, because sections must be filled in order.
        MessageBuilder builder(Header{});
        const WireName name = WireName::from_text("a.");
        builder.add_record(Section::Authority, name.view(), record_type::A, 1, 0, std::vector<std::uint8_t>(4));
        EXPECT_THROW(builder.add_record(Section::Answer, name.view(), record_type::A, 1, 0, {}), Error);
        EXPECT_THROW(builder.add_question(name.view(), record_type::A, 1), Error);
        EXPECT_THROW(builder.add_record(Section::Question, name.view(), record_type::A, 1, 0, {}), Error);
    }
    {
        MessageBuilder builder(Header{});
        const WireName name = WireName::from_text("a.");
        // One 60,000-byte record fits, but a second would take the message past 65535 bytes, so
        // that add throws with the message below.
        const std::vector<std::uint8_t> data(60000);
        builder.add_record(Section::Answer, name.view(), record_type::TXT, 1, 0, data);
        try {
            builder.add_record(Section::Answer, name.view(), record_type::TXT, 1, 0, data);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.inline_text(), "dns message does not fit 65535 bytes");
        }
    }
}

}  // namespace
}  // namespace tarnwick::dns
