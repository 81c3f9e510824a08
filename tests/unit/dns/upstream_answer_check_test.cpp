// Which bytes from an upstream may be taken as the answer to a request.
#include <gtest/gtest.h>

#include "dns/upstream_answer_check.hpp"
#include "unit/dns/dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

// Builds a response header with id 0x1234 and the QR bit set; the "another id" and "the query bit"
// cases each change one of these.
Header response(std::uint8_t rcode = response_code::NoError) {
    return {.id = 0x1234, .qr = true, .rd = true, .ra = true, .rcode = rcode};
}

// Builds a response with a question section only and no records, so only the header and the
// questions decide the check.
std::vector<std::uint8_t> answer_to(std::vector<std::pair<std::string, std::uint16_t>> questions,
                                    std::uint8_t rcode = response_code::NoError) {
    return encode({.header = response(rcode), .questions = std::move(questions)});
}

TEST(UpstreamAnswerCheck, TakesOnlyTheRequestsIdResponseBitAndQuestions) {
    // Mixed-case letters in the request, so the cases can show that names compare without regard
    // to case.
    const auto one_question = query("Www.Example.test.", record_type::A);
    const auto two_questions =
        encode({.questions = {{"www.example.test.", record_type::A}, {"mail.example.test.", record_type::AAAA}}});
    const auto no_question = encode({});

    const auto good = answer("www.example.test.", record_type::A, response_code::NoError,
                             {a_record("www.example.test.", "192.0.2.1")});
    auto other_id = good;
    // Byte 1 is the low byte of the id; XOR with 0x01 flips its lowest bit and nothing else.
    other_id[1] ^= 0x01;
    auto query_bit = good;
    // The top bit of byte 2 is QR; clearing it turns the answer into a query.
    query_bit[2] &= 0x7F;
    auto other_class = answer_to({{"www.example.test.", record_type::A}});
    // The last byte of a question-only message is the low byte of QCLASS, so this sets the class
    // to CH.
    other_class[other_class.size() - 1] = record_class::CH;
    const auto both = answer_to({{"WWW.example.test.", record_type::A}, {"mail.example.test.", record_type::AAAA}});
    // The second name is "mail" and a pointer to "example.test" in the first.
    ASSERT_EQ(both.size(), 12 + 18 + 4 + 5 + 2 + 4);
    auto forward_pointer = answer_to({{"www.example.test.", record_type::A}});
    // 0xC0 marks a compression pointer and 0x30 points to offset 48, beyond the 34-byte message,
    // so the name would be read from later than where it sits.
    forward_pointer[12] = 0xC0;
    forward_pointer[13] = 0x30;
    const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };

    const struct {
        const char* name;
        const std::vector<std::uint8_t>& request;
        std::vector<std::uint8_t> bytes;
        // The cases show that a response with no question is taken only when the request also has
        // none, or when the rcode is FormErr or NotImp.
        bool taken;
    } cases[] = {
        {"the answer", one_question, good, true},
        {"the same name in other letters", one_question, answer_to({{"WWW.EXAMPLE.TEST.", record_type::A}}), true},
        {"a negative answer: judged later, not here", one_question,
         answer("www.example.test.", record_type::A, response_code::NXDomain, {}), true},
        {"another name", one_question, answer_to({{"www.example.tesu.", record_type::A}}), false},
        {"a parent name", one_question, answer_to({{"example.test.", record_type::A}}), false},
        {"a child name", one_question, answer_to({{"a.www.example.test.", record_type::A}}), false},
        {"another type", one_question, answer_to({{"www.example.test.", record_type::AAAA}}), false},
        {"another class", one_question, other_class, false},
        {"one question more", one_question, both, false},
        {"one question less", two_questions, answer_to({{"www.example.test.", record_type::A}}), false},
        {"both questions, the second compressed", two_questions, both, true},
        {"both questions out of order", two_questions,
         answer_to({{"mail.example.test.", record_type::AAAA}, {"www.example.test.", record_type::A}}), false},
        {"a pointer that points forward", one_question, forward_pointer, false},
        {"cut inside the question's type", one_question, cut(good, 12 + 18 + 1), false},
        {"cut inside the question's name", one_question, cut(good, 12 + 5), false},
        {"a request without a question takes another question", no_question, good, true},
        {"a request without a question takes none", no_question, answer_to({}), true},
        {"no question, FormErr", one_question, answer_to({}, response_code::FormErr), true},
        {"no question, NotImp", one_question, answer_to({}, response_code::NotImp), true},
        {"no question, NoError", one_question, answer_to({}), false},
        {"another id", one_question, other_id, false},
        {"the query bit", one_question, query_bit, false},
        {"eleven bytes", one_question, cut(good, 11), false},
        {"nothing", one_question, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is parsed from each case's bytes, so the answer bytes are judged against a
        // parsed message.
        const auto request = Message::parse(c.request);
        EXPECT_EQ(answers_request(c.bytes, request), c.taken);
    }
}

}  // namespace
}  // namespace tarnwick::dns
