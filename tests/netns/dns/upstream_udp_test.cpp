// The UDP path's own rows: stray datagrams, cut datagrams, failures that end the fail-over, and
// upstreams of both families in one list.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dns/local_answer.hpp"
#include "netns/dns/scripted_upstream.hpp"
#include "netns/dns/upstream_test_support.hpp"

namespace tarnwick::dns::testing {
namespace {

using std::chrono::milliseconds;
using tarnwick::testing::LogCapture;

constexpr milliseconds kTimeout{400};

// The SERVFAIL a client gets for the default request, built from that request and given as hex for
// comparison.
std::string servfail_hex() {
    const auto req = request();
    return to_hex(build_servfail_response(Message::parse(req)));
}

// The upstream sends three datagrams that cannot answer the query before the real one. Each is
// logged as a mismatched answer and the socket keeps waiting, so the fourth datagram is still
// taken.
TEST(UdpUpstream, SkipsDatagramsThatCannotBeTheAnswerAndKeepsWaiting) {
    const auto good = a_answer("192.0.2.1");
    auto not_a_response = good;
    // Clears the QR bit in byte 2, turning the copy into a query.
    not_a_response[2] &= 0x7F;
    // Eleven bytes, shorter than the 12-byte DNS header, so it cannot be parsed as an answer.
    const std::vector<std::uint8_t> short_datagram(good.begin(), good.begin() + 11);
    ScriptedUdpUpstream upstream(replies({{with_id(good, 0x4321)}, {not_a_response}, {short_datagram}, {good}}));
    const LogCapture capture(log::Level::Debug);

    const auto result = forward(Transport::Udp, {upstream.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), to_hex(good));
    const auto mismatch = fmt::format("udp dns upstream sent a mismatched answer: {}", upstream.address().to_string());
    const auto debug = messages_at(capture, log::Level::Debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), mismatch), 3);
}

TEST(UdpUpstream, StrayDatagramsDoNotExtendTheTimeLimit) {
    // Each datagram comes before a fresh limit would pass, the real answer only after one limit.
    const auto late = a_answer("192.0.2.1");
    // 240 ms, under the 400 ms limit. If each stray restarted the limit, the real answer after the
    // third gap would be taken. Since the strays do not extend it, the walk gives up on this
    // upstream and takes the second upstream's answer.
    const milliseconds gap = kTimeout * 3 / 5;
    ScriptedUdpUpstream slow(replies({{with_id(late, 1), gap}, {with_id(late, 2), gap}, {late, gap}}));
    const auto next = a_answer("192.0.2.2");
    ScriptedUdpUpstream second(replies({{next}}));
    const LogCapture capture(log::Level::Debug);

    const auto result = forward(Transport::Udp, {slow.address(), second.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), to_hex(next));
    EXPECT_TRUE(logged(capture, log::Level::Debug,
                       fmt::format("udp dns upstream timed out or failed: {}", slow.address().to_string())));
}

// A 5000-byte datagram does not fit the 4096-byte receive buffer. The cut receive counts at once
// as this upstream's failure, not as a timeout, so the walk moves on well within the limit.
TEST(UdpUpstream, ADatagramCutAtTheBufferIsAFailedReceive) {
    const auto too_long = answer_of_size(5000);
    // Checks the size arithmetic of answer_of_size, which the rest of the test relies on.
    ASSERT_EQ(too_long.size(), 5000u);
    ScriptedUdpUpstream first(replies({{too_long}}));
    const auto next = a_answer("192.0.2.2");
    ScriptedUdpUpstream second(replies({{next}}));
    const LogCapture capture(log::Level::Debug);

    const auto result = forward(Transport::Udp, {first.address(), second.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), to_hex(next));
    EXPECT_TRUE(logged(capture, log::Level::Debug,
                       fmt::format("udp dns upstream timed out or failed: {}", first.address().to_string())));
    EXPECT_LT(result.elapsed, kTimeout);
}

// The boundary case: a datagram exactly as large as the buffer is taken whole and logged with size
// 4096.
TEST(UdpUpstream, AnAnswerOfExactlyTheBufferSizeIsTakenWhole) {
    const auto full = answer_of_size(4096);
    ASSERT_EQ(full.size(), 4096u);
    ScriptedUdpUpstream upstream(replies({{full}}));
    const LogCapture capture(log::Level::Trace);

    const auto result = forward(Transport::Udp, {upstream.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), to_hex(full));
    EXPECT_TRUE(
        logged(capture, log::Level::Trace,
               fmt::format("received udp dns response from upstream={} size=4096", upstream.address().to_string())));
}

// The first upstream's NXDOMAIN is kept as a fallback, but a connect failure on the second
// upstream ends the walk. The client gets SERVFAIL, not the NXDOMAIN, and the third upstream is
// never asked.
TEST(UdpUpstream, AFailedConnectEndsTheFailoverAndDropsTheRememberedAnswer) {
    ScriptedUdpUpstream negative(replies({{nxdomain()}}));
    // A link-local address on an interface that does not exist: no route, whatever other tests
    // of this sandbox set up.
    const auto unreachable = SocketAddress::from_str("[fe80::1%999]:53");
    ScriptedUdpUpstream never_asked(replies({{a_answer("192.0.2.3")}}));
    const LogCapture capture(log::Level::Debug);

    const auto result = forward(Transport::Udp, {negative.address(), unreachable, never_asked.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), servfail_hex());
    EXPECT_EQ(never_asked.queries(), 0);
    EXPECT_EQ(messages_at(capture, log::Level::Warn),
              std::vector<std::string>{"dns forward failed: cannot connect DNS socket to upstream [fe80::1%999]:53: "
                                       "Network is unreachable (os error 101)"});
}

TEST(UdpUpstream, AFailedSendEndsTheFailover) {
    // A message that parses but does not fit one IPv4 datagram.
    const auto oversized = encode({.questions = {{kName, record_type::A}},
                                   .additionals = {{".", record_type::TXT, std::vector<std::uint8_t>(65480, 'x')}}});
    // The upstream is never reached, because the send itself fails.
    ScriptedUdpUpstream upstream(replies({{a_answer("192.0.2.1")}}));
    const LogCapture capture(log::Level::Debug);

    const auto result = forward(Transport::Udp, {upstream.address()}, kTimeout, oversized);

    // Only the response code is checked, since this SERVFAIL is built from the oversized request,
    // not the default one.
    EXPECT_EQ(Message::parse(result.answer).response_code(), response_code::ServFail);
    EXPECT_EQ(messages_at(capture, log::Level::Warn),
              std::vector<std::string>{fmt::format("dns forward failed: cannot send DNS query to upstream {}: "
                                                   "Message too long (os error 90)",
                                                   upstream.address().to_string())});
}

// Negative answers from an IPv6 upstream and then an IPv4 upstream both let the walk go on to the
// third. So one walk uses sockets of both families without a warning.
TEST(UdpUpstream, IPv6UpstreamsAnswerWithASocketOfTheirFamily) {
    ScriptedUdpUpstream v6_negative(replies({{nxdomain()}}), "::1");
    ScriptedUdpUpstream v4_negative(replies({{empty_answer()}}));
    const auto usable = a_answer("192.0.2.6");
    ScriptedUdpUpstream v6_usable(replies({{usable}}), "::1");
    const LogCapture capture(log::Level::Debug);

    const auto result =
        forward(Transport::Udp, {v6_negative.address(), v4_negative.address(), v6_usable.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), to_hex(usable));
    EXPECT_EQ(v6_negative.queries(), 1);
    EXPECT_EQ(v4_negative.queries(), 1);
    EXPECT_TRUE(messages_at(capture, log::Level::Warn).empty());
    EXPECT_TRUE(logged(capture, log::Level::Debug,
                       fmt::format("forwarding udp dns query to upstream={}", v6_usable.address().to_string())));
    // The address prints in brackets, which shows that the usable upstream really is IPv6.
    EXPECT_EQ(v6_usable.address().to_string().front(), '[');
}

}  // namespace
}  // namespace tarnwick::dns::testing
