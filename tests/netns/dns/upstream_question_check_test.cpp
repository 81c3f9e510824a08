// An upstream answer with the request's id but another question is no answer: the forwarding goes
// on to the next upstream over both transports, so the client never gets it.
#include <chrono>
#include <gtest/gtest.h>
#include <vector>

#include "async/runtime.hpp"
#include "dns/upstream_forwarding.hpp"
#include "scripted_upstream.hpp"
#include "upstream_test_support.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Parameterised over Transport. The instantiation at the end runs every case once over UDP and
// once over TCP.
class QuestionCheck : public ::testing::TestWithParam<Transport> {};

// The first upstream sends the case's reply and the second sends a good answer. A name that
// differs only in letter case still matches the question. A reply with no question is taken when
// its code is NotImp but passed over when it is NoError. A reply with a different name or type is
// passed over.
TEST_P(QuestionCheck, AnAnswerToAnotherQuestionIsPassedOver) {
    const auto transport = GetParam();
    const auto good = a_answer("192.0.2.1");
    const struct {
        const char* name;
        Bytes first;
        bool first_taken;
    } cases[] = {
        {"another name",
         answer("other.test", record_type::A, response_code::NoError, {a_record("other.test", "192.0.2.66")}), false},
        {"another type", answer(kName, record_type::AAAA, response_code::NoError, {a_record(kName, "192.0.2.66")}),
         false},
        {"no question and NoError",
         encode({.header = {.id = 0x1234, .qr = true}, .answers = {a_record(kName, "192.0.2.66")}}), false},
        {"the name in other letters",
         answer("WWW.Example.TEST", record_type::A, response_code::NoError, {a_record(kName, "192.0.2.66")}), true},
        {"no question and NotImp", encode({.header = {.id = 0x1234, .qr = true, .rcode = response_code::NotImp}}),
         true},
    };
    // Fresh upstreams and a fresh runtime for each case, so the second upstream's query count
    // starts at zero every time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = request();
        const Message parsed = Message::parse(bytes);
        Runtime runtime(1);
        std::vector<Bytes> answers;
        if (transport == Transport::Udp) {
            ScriptedUdpUpstream first(replies({{c.first}}));
            ScriptedUdpUpstream second(replies({{good}}));
            const std::vector<SocketAddress> upstreams = {first.address(), second.address()};
            // Calls the forwarding walk itself, not the resolve wrapper, so the result is exactly
            // the bytes of whichever upstream answer was taken.
            answers.push_back(runtime.block_on(forward_udp_to_upstreams(upstreams, 300ms, parsed, bytes)));
            EXPECT_EQ(second.queries(), c.first_taken ? 0 : 1);
        } else {
            ScriptedTcpUpstream first(tcp_answers(c.first));
            ScriptedTcpUpstream second(tcp_answers(good));
            const std::vector<SocketAddress> upstreams = {first.address(), second.address()};
            answers.push_back(runtime.block_on(forward_tcp_to_upstreams(upstreams, 300ms, parsed, bytes)));
            EXPECT_EQ(second.queries(), c.first_taken ? 0 : 1);
        }
        // A reply that is taken reaches the client unchanged. Otherwise the second upstream's
        // answer does.
        EXPECT_EQ(answers.front(), c.first_taken ? c.first : good);
    }
}

// The name generator makes each test name end in udp or tcp.
INSTANTIATE_TEST_SUITE_P(BothTransports, QuestionCheck, ::testing::Values(Transport::Udp, Transport::Tcp),
                         [](const auto& param_info) { return std::string(transport_name(param_info.param)); });

}  // namespace
}  // namespace tarnwick::dns
