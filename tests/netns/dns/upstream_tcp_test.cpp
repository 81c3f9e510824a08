// The TCP path's own rows: upstreams that close, announce odd lengths, cut their answer short, do
// not read, or answer someone else; and an IPv6 upstream.
#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>

#include "async/task.hpp"
#include "dns/local_answer.hpp"
#include "netns/dns/scripted_upstream.hpp"
#include "netns/dns/upstream_test_support.hpp"

namespace tarnwick::dns::testing {
namespace {

using std::chrono::milliseconds;
using tarnwick::testing::LogCapture;

// The per-upstream limit for these rows. It keeps a silent upstream's cost under half a second
// before the walk moves on.
constexpr milliseconds kTimeout{400};

struct MoveOnCase {
    const char* name;
    ScriptedTcpUpstream::Script script;
    // The line the first upstream leaves, before its address; one of these when the order of
    // events on the wire decides which step notices.
    std::vector<std::string> debug;
};

// Each row breaks the first upstream in its own way, and the second upstream always answers. The
// client must get the second answer. The first upstream's failure must be logged exactly once at
// debug and nothing at warn, since these failures only move the walk on.
TEST(TcpUpstream, FailuresOfOneUpstreamMoveOnToTheNext) {
    const auto good = a_answer("192.0.2.1");
    auto not_a_response = good;
    // Byte 2 of the DNS header holds the QR flag in its top bit. Clearing it makes the copy a
    // query rather than a response.
    not_a_response[2] &= 0x7F;
    // A two-byte length prefix followed by only four body bytes, fewer than the prefix announces.
    const std::vector<std::uint8_t> short_body = {0x00, 0x64, 0x12, 0x34, 0x81, 0x80};
    const MoveOnCase cases[] = {
        {"reads the query and closes", tcp_writes({}), {"tcp dns upstream response length read failed: "}},
        {"accepts and closes at once",
         tcp_accept_and_close(),
         {"tcp dns upstream request write failed: ", "tcp dns upstream response length read failed: "}},
        {"never answers", tcp_silence(), {"tcp dns upstream response length read failed: "}},
        {"announces 100 bytes, sends 4", tcp_writes(short_body), {"tcp dns upstream response read failed: "}},
        {"answers with another id",
         tcp_answers(with_id(good, 0x4321)),
         {"tcp dns upstream sent a mismatched answer: "}},
        {"answers without the response bit",
         tcp_answers(not_a_response),
         {"tcp dns upstream sent a mismatched answer: "}},
        {"answers with zero bytes", tcp_writes({0, 0}), {"tcp dns upstream sent a mismatched answer: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTcpUpstream first(c.script);
        const auto next = a_answer("192.0.2.2");
        ScriptedTcpUpstream second(tcp_answers(next));
        const LogCapture capture(log::Level::Debug);

        const auto result = forward(Transport::Tcp, {first.address(), second.address()}, kTimeout);

        EXPECT_EQ(to_hex(result.answer), to_hex(next));
        const auto debug = messages_at(capture, log::Level::Debug);
        // Passes when any listed line, followed by the first upstream's address, appears exactly
        // once. Accepting either line covers an upstream that closes before the query is written
        // as well as one that closes after.
        EXPECT_TRUE(std::ranges::any_of(c.debug, [&](const std::string& line) {
            return std::ranges::count(debug, line + first.address().to_string()) == 1;
        })) << ::testing::PrintToString(debug);
        EXPECT_TRUE(messages_at(capture, log::Level::Warn).empty());
    }
}

TEST(TcpUpstream, AnUnreachableUpstreamIsSkippedAtOnce) {
    // A link-local address on an interface that does not exist: no route.
    const auto unreachable = SocketAddress::from_str("[fe80::1%999]:53");
    const auto good = a_answer("192.0.2.2");
    ScriptedTcpUpstream second(tcp_answers(good));
    const LogCapture capture(log::Level::Debug);

    const auto result = forward(Transport::Tcp, {unreachable, second.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), to_hex(good));
    EXPECT_TRUE(logged(capture, log::Level::Debug, "tcp dns upstream connect failed or timed out: [fe80::1%999]:53"));
    // The elapsed check shows that the unreachable address failed at once rather than waiting out
    // the 400 ms limit.
    EXPECT_LT(result.elapsed, kTimeout);
}

// Unlike the rows above, an announced length over 4096 is not a per-upstream failure. The walk
// stops, the second upstream is never asked, and the client gets SERVFAIL with one warning.
TEST(TcpUpstream, AnAnswerAnnouncingMoreThan4096BytesEndsTheFailover) {
    ScriptedTcpUpstream first(tcp_writes(framed(answer_of_size(5000))));
    ScriptedTcpUpstream never_asked(tcp_answers(a_answer("192.0.2.2")));
    const LogCapture capture(log::Level::Debug);

    const auto result = forward(Transport::Tcp, {first.address(), never_asked.address()}, kTimeout);

    const auto req = request();
    EXPECT_EQ(to_hex(result.answer), to_hex(build_servfail_response(Message::parse(req))));
    EXPECT_EQ(never_asked.queries(), 0);
    EXPECT_EQ(messages_at(capture, log::Level::Warn),
              std::vector<std::string>{fmt::format("tcp dns forward failed: tcp dns response from {} is too large: "
                                                   "5000 bytes",
                                                   first.address().to_string())});
}

// 4096 is the largest accepted size. The trace record reports the size of the whole message.
TEST(TcpUpstream, AnAnswerOfExactly4096BytesIsAccepted) {
    const auto full = answer_of_size(4096);
    ScriptedTcpUpstream upstream(tcp_answers(full));
    const LogCapture capture(log::Level::Trace);

    const auto result = forward(Transport::Tcp, {upstream.address()}, kTimeout);

    EXPECT_EQ(to_hex(result.answer), to_hex(full));
    EXPECT_TRUE(
        logged(capture, log::Level::Trace,
               fmt::format("received tcp dns response from upstream={} size=4096", upstream.address().to_string())));
}

TEST(TcpUpstream, AnIPv6UpstreamAnswers) {
    const auto good = a_answer("192.0.2.6");
    // Binds the scripted upstream on the IPv6 loopback address.
    ScriptedTcpUpstream upstream(tcp_answers(good), "::1");

    EXPECT_EQ(to_hex(forward(Transport::Tcp, {upstream.address()}, kTimeout).answer), to_hex(good));
}

// Wraps the walk in a Task<void> so it can be spawned and cancelled. The 60 s limit means only the
// cancellation can end it within the test.
Task<void> walk(std::span<const SocketAddress> upstreams, const Message& request, std::span<const std::uint8_t> bytes) {
    co_await forward_tcp_to_upstreams(upstreams, std::chrono::seconds(60), request, bytes);
}

TEST(TcpUpstream, ACancelledWalkEndsAsCancelledAndAsksNoOtherUpstream) {
    std::promise<void> asked;
    // Sets the promise only after reading a whole framed query. It then keeps the connection open
    // until the other side closes it, so the walk is left waiting on the response.
    ScriptedTcpUpstream first([&asked](int fd) {
        if (read_framed(fd)) {
            asked.set_value();
            wait_for_close(fd);
        }
    });
    ScriptedTcpUpstream second(tcp_answers(a_answer("192.0.2.2")));
    const std::vector<SocketAddress> upstreams{first.address(), second.address()};
    const auto bytes = request();
    const Message parsed = Message::parse(bytes);
    const LogCapture capture(log::Level::Debug);
    Runtime runtime(2);

    const auto task = spawn_task(runtime.executor(), "tcp walk", walk(upstreams, parsed, bytes));
    // Cancelling only after the first upstream holds the query lands the cancellation in the
    // middle of reading its answer.
    asked.get_future().wait();
    task.cancel();

    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Cancelled);
    // Not reported as a failure of the upstream that was being read.
    EXPECT_EQ(messages_at(capture, log::Level::Debug),
              std::vector<std::string>{"forwarding tcp dns query to upstream=" + first.address().to_string()});
    // A cancelled walk does not fall through to the next upstream.
    EXPECT_EQ(second.queries(), 0);
}

}  // namespace
}  // namespace tarnwick::dns::testing
