// The fail-over rule over both transports against scripted upstreams on loopback: which answer
// the client gets, which upstreams were asked, the debug trail and the time limits.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <variant>

#include "dns/local_answer.hpp"
#include "netns/dns/scripted_upstream.hpp"
#include "netns/dns/upstream_test_support.hpp"

namespace tarnwick::dns::testing {
namespace {

using std::chrono::milliseconds;
using tarnwick::testing::LogCapture;

// The per-upstream time limit handed to forward; the timing checks at the end of each case measure
// the elapsed time in whole multiples of it.
constexpr milliseconds kTimeout{400};

// What one scripted upstream does: Answer, NxDomain and Empty send a reply, Silent reads the query
// and never answers, and ClosedPort has no server at all, only the address of a port that was
// bound and closed again.
enum class Does { Answer, NxDomain, Empty, Silent, ClosedPort };

// One upstream of a case; an answering one answers with its own address, 192.0.2.<position + 1>.
struct Upstream {
    Does does;
    std::unique_ptr<ScriptedUdpUpstream> udp;
    std::unique_ptr<ScriptedTcpUpstream> tcp;
    SocketAddress address;
    std::vector<std::uint8_t> reply;
};

std::vector<std::uint8_t> reply_of(Does does, std::size_t position) {
    switch (does) {
        case Does::Answer: return a_answer(fmt::format("192.0.2.{}", position + 1));
        case Does::NxDomain: return with_id(nxdomain(), 0x1234);
        case Does::Empty: return empty_answer();
        default: return {};
    }
}

// A ClosedPort upstream returns with neither server set, so queries_of reports 0 for it. A Silent
// one still gets a server, which takes the query and stays quiet.
Upstream start(Transport transport, Does does, std::size_t position) {
    Upstream upstream{.does = does, .reply = reply_of(does, position)};
    const int type = transport == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM;
    if (does == Does::ClosedPort) {
        upstream.address = closed_port(type);
        return upstream;
    }
    if (transport == Transport::Udp) {
        upstream.udp =
            std::make_unique<ScriptedUdpUpstream>(does == Does::Silent ? silence() : replies({{upstream.reply}}));
        upstream.address = upstream.udp->address();
    } else {
        upstream.tcp =
            std::make_unique<ScriptedTcpUpstream>(does == Does::Silent ? tcp_silence() : tcp_answers(upstream.reply));
        upstream.address = upstream.tcp->address();
    }
    return upstream;
}

// For UDP this counts received datagrams; for TCP it counts accepted connections.
int queries_of(const Upstream& upstream) {
    return upstream.udp ? upstream.udp->queries() : upstream.tcp ? upstream.tcp->queries() : 0;
}

// The debug line an upstream leaves when the query moves on from it.
std::string move_on_line(Transport transport, Does does, const SocketAddress& address) {
    const auto proto = transport_name(transport);
    // Over UDP, silence and a closed port leave the same line, because both end in the same
    // timeout-or-failure path. Over TCP they differ: silence fails while reading the length
    // prefix, and a closed port fails at connect.
    switch (does) {
        case Does::NxDomain:
        case Does::Empty:
            return fmt::format("{} dns upstream returned negative/empty answer: {}", proto, address.to_string());
        case Does::Silent:
            return transport == Transport::Udp
                       ? fmt::format("udp dns upstream timed out or failed: {}", address.to_string())
                       : fmt::format("tcp dns upstream response length read failed: {}", address.to_string());
        case Does::ClosedPort:
            return transport == Transport::Udp
                       ? fmt::format("udp dns upstream timed out or failed: {}", address.to_string())
                       : fmt::format("tcp dns upstream connect failed or timed out: {}", address.to_string());
        default: return {};
    }
}

struct Case {
    const char* name;
    std::vector<Does> upstreams;
    // An index into upstreams. With -1, the client gets a SERVFAIL built locally from the request.
    int answered_by;  // the upstream whose bytes the client gets; -1: the local SERVFAIL
};

// Each row fixes the upstreams' behaviour in the order they are tried. A usable answer stops the
// fail-over. A negative or empty answer is remembered and the query moves on; a later negative
// replaces it, but a later silence or closed port does not.
const Case kCases[] = {
    {"usable first answer ends the fail-over", {Does::Answer, Does::Answer}, 0},
    {"silent first upstream, second answers", {Does::Silent, Does::Answer}, 1},
    {"closed port first, second answers", {Does::ClosedPort, Does::Answer}, 1},
    {"NXDomain first, second answers", {Does::NxDomain, Does::Answer}, 1},
    {"NXDomain from both: the second", {Does::NxDomain, Does::NxDomain}, 1},
    {"NXDomain, then silence: the remembered NXDomain", {Does::NxDomain, Does::Silent}, 0},
    {"NXDomain, then a closed port: the remembered NXDomain", {Does::NxDomain, Does::ClosedPort}, 0},
    {"empty NoError to an A question from every upstream: the last", {Does::Empty, Does::Empty}, 1},
    {"all silent: SERVFAIL", {Does::Silent, Does::Silent}, -1},
    {"all closed: SERVFAIL", {Does::ClosedPort, Does::ClosedPort}, -1},
};

class UpstreamFailover : public ::testing::TestWithParam<Transport> {};

// Each case starts fresh servers, and they are destroyed when the iteration ends, which stops and
// joins their threads before the next case binds new ones.
TEST_P(UpstreamFailover, EveryRowOfTheRule) {
    const Transport transport = GetParam();
    const auto proto = transport_name(transport);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Upstream> upstreams;
        std::vector<SocketAddress> addresses;
        for (std::size_t i = 0; i < c.upstreams.size(); ++i) {
            upstreams.push_back(start(transport, c.upstreams[i], i));
            addresses.push_back(upstreams.back().address);
        }
        const LogCapture capture(log::Level::Debug);
        const auto result = forward(transport, addresses, kTimeout);

        // A usable answer stops the fail-over there; otherwise every upstream is asked. For
        // example, {Silent, Answer} with answered_by 1 gives tried 2. {NxDomain, Silent} with
        // answered_by 0 points at an NxDomain, so tried is also 2.
        const std::size_t tried =
            c.answered_by >= 0 && c.upstreams[static_cast<std::size_t>(c.answered_by)] == Does::Answer
                ? static_cast<std::size_t>(c.answered_by) + 1
                : upstreams.size();
        std::vector<std::string> expected_debug;
        int silent = 0;
        for (std::size_t i = 0; i < tried; ++i) {
            expected_debug.push_back(
                fmt::format("forwarding {} dns query to upstream={}", proto, addresses[i].to_string()));
            // Every tried upstream logs its forwarding line; a move-on line follows unless it is
            // the last one tried and it answered usably. For {Answer, Answer} that leaves only the
            // single forwarding line.
            if (i + 1 < tried || c.upstreams[i] != Does::Answer) {
                expected_debug.push_back(move_on_line(transport, c.upstreams[i], addresses[i]));
            }
            silent += c.upstreams[i] == Does::Silent ? 1 : 0;
        }
        EXPECT_EQ(messages_at(capture, log::Level::Debug), expected_debug);
        // Upstreams past the one that ended the fail-over must not have been asked at all.
        for (std::size_t i = tried; i < upstreams.size(); ++i) {
            EXPECT_EQ(queries_of(upstreams[i]), 0) << "upstream " << i << " was asked";
        }

        if (c.answered_by >= 0) {
            EXPECT_EQ(to_hex(result.answer), to_hex(upstreams[static_cast<std::size_t>(c.answered_by)].reply));
            EXPECT_TRUE(messages_at(capture, log::Level::Warn).empty());
        } else {
            // The expected SERVFAIL is derived from the same request that forward sent, so its id
            // and questions match.
            const auto req = request();
            EXPECT_EQ(to_hex(result.answer), to_hex(build_servfail_response(Message::parse(req))));
            const auto warn = transport == Transport::Udp ? "dns forward failed: all DNS upstreams timed out"
                                                          : "tcp dns forward failed: all TCP DNS upstreams failed";
            EXPECT_EQ(messages_at(capture, log::Level::Warn), std::vector<std::string>{warn});
        }
        // Each silent upstream costs one whole limit; a refused one costs nothing.
        EXPECT_GE(result.elapsed, silent * kTimeout);
        // With no silent upstream, refusals and answers return at once, so the whole forward stays
        // under one limit. For {Silent, Silent}, silent is 2 and the elapsed time must reach at
        // least 800 ms.
        if (silent == 0) {
            EXPECT_LT(result.elapsed, kTimeout);
        }
    }
}

// Test names take the transport's name.
INSTANTIATE_TEST_SUITE_P(BothTransports, UpstreamFailover, ::testing::Values(Transport::Udp, Transport::Tcp),
                         [](const auto& param_info) { return std::string(transport_name(param_info.param)); });

// A single closed port forces the local SERVFAIL on both transports. The test checks that the
// SERVFAIL keeps the request's id and both questions, with the name's case intact and a trailing
// dot added. It also checks that the request's OPT record is not carried over.
TEST(UpstreamFailoverServfail, CarriesTheRequestsIdAndQuestions) {
    for (const auto transport : {Transport::Udp, Transport::Tcp}) {
        SCOPED_TRACE(transport_name(transport));
        const auto bytes = encode({.header = {.id = 0xBEEF, .rd = true},
                                   .questions = {{"One.Example.test", record_type::A}, {"two.test", record_type::MX}},
                                   .additionals = {opt_record()}});
        const auto answer =
            forward(transport, {closed_port(transport == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM)}, kTimeout, bytes)
                .answer;
        const auto parsed = Message::parse(answer);
        EXPECT_EQ(parsed.header().id, 0xBEEF);
        EXPECT_EQ(parsed.response_code(), response_code::ServFail);
        ASSERT_EQ(parsed.questions().size(), 2u);
        EXPECT_EQ(parsed.questions()[0].name.to_text(), "One.Example.test.");
        EXPECT_EQ(parsed.questions()[1].type, record_type::MX);
        EXPECT_FALSE(parsed.edns());
    }
}

}  // namespace
}  // namespace tarnwick::dns::testing
