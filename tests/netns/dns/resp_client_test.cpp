// The RESP client against a scripted peer: every reply it must refuse, and the time limit.
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "dns/dns_cache.hpp"
#include "dns/resp_client.hpp"
#include "loopback_servers.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedResp;
using Chain = std::vector<std::string>;

// Time limit for each exchange in the tests that do not test the limit itself.
constexpr auto kLimit = 2000ms;

// A fresh one-thread runtime per call, so no task carries over between cases.
template <typename T>
T block_on(Task<T> task) {
    Runtime runtime(1);
    return runtime.block_on(std::move(task));
}

// Returns the failure's chain, outer context first, then its causes; a task that succeeds yields a
// sentinel that no expected chain equals.
template <typename T>
Chain failure_of(Task<T> task) {
    try {
        block_on(std::move(task));
    } catch (const Error& error) {
        return error.chain();
    }
    return {"no failure"};
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A lookup is PTTL and GET, sent together; their replies are read in that order.
TEST(RespClient, GetRepliesAccepted) {
    // life is PTTL's reply and reply GET's; value and remaining are what the entry should carry.
    struct Case {
        const char* name;
        std::string life;
        std::string reply;
        std::optional<std::string> value;
        std::chrono::milliseconds remaining{0};
    };
    // The payload is read by its length, so a CRLF inside it is kept; the PTTL reply alone decides
    // the outcome, so -2, -1 and 0 drop a value that did come, and the largest 64-bit PTTL comes
    // back held at 2^50 ms.
    const Case cases[] = {
        {"nil", ":-2\r\n", "$-1\r\n", std::nullopt},
        {"value", ":60000\r\n", "$5\r\nab\r\nc\r\n", "ab\r\nc", 60s},
        {"empty value", ":1\r\n", "$0\r\n\r\n", "", 1ms},
        {"length with a plus sign", ":+7\r\n", "$+3\r\nxyz\r\n", "xyz", 7ms},
        {"the two bytes after the payload are not checked", ":5\r\n", "$2\r\nokXY", "ok", 5ms},
        {"the largest DNS message", ":300000\r\n", "$65535\r\n" + std::string(65535, 'v') + "\r\n",
         std::string(65535, 'v'), 300s},
        {"no such key, though a value came", ":-2\r\n", "$2\r\nok\r\n", std::nullopt},
        {"a key without expiry", ":-1\r\n", "$2\r\nok\r\n", std::nullopt},
        {"no life left", ":0\r\n", "$2\r\nok\r\n", std::nullopt},
        {"a life beyond any the cache writes is held", ":18446744073709551615\r\n", "$2\r\nok\r\n", "ok",
         std::chrono::milliseconds(std::int64_t{1} << 50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResp server({{c.life}, {c.reply}});
        // Sends PTTL and GET and returns the value with its remaining life, or nothing.
        const auto entry = block_on(redis_get(server.address(), "tarnwick:dns:a.test:A", kLimit));
        ASSERT_EQ(entry.has_value(), c.value.has_value());
        if (entry) {
            EXPECT_EQ(entry->value, bytes_of(*c.value));
            EXPECT_EQ(entry->remaining, c.remaining);
        }
        // The same two commands in this order for every case, nil and dropped values included.
        EXPECT_EQ(server.commands(), (std::vector<std::vector<std::string>>{{"PTTL", "tarnwick:dns:a.test:A"},
                                                                            {"GET", "tarnwick:dns:a.test:A"}}));
    }
}

// Only -2 and -1 are taken as negative lives; any other sign, a non-integer reply, letters or a
// number past 64 bits fail, with the parse error as the cause.
TEST(RespClient, RemainingLifeRepliesRefused) {
    struct Case {
        const char* name;
        std::string life;
        Chain chain;
    };
    const Case cases[] = {
        {"error reply", "-ERR wrong kind\r\n", {"redis error: ERR wrong kind"}},
        {"another negative number", ":-3\r\n", {"invalid redis integer response: -3", "invalid digit found in string"}},
        {"a bulk reply", "$1\r\n5\r\n", {"unexpected redis integer response: $1"}},
        {"letters", ":ten\r\n", {"invalid redis integer response: ten", "invalid digit found in string"}},
        {"beyond 64 bits",
         ":18446744073709551616\r\n",
         {"invalid redis integer response: 18446744073709551616", "number too large to fit in target type"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The GET reply is valid, so each failure comes from the PTTL reply.
        ScriptedResp server({{c.life}, {"$2\r\nok\r\n"}});
        EXPECT_EQ(failure_of(redis_get(server.address(), "k", kLimit)), c.chain);
    }
}

// A line of at most 4095 bytes before its CRLF is read; 4097 is refused. Each line must be UTF-8,
// and a bulk length must be -1 or from 0 to 65535.
TEST(RespClient, GetRepliesRefused) {
    const std::string line_4097(4096, 'a');
    struct Case {
        const char* name;
        ScriptedResp::Reply reply;
        Chain chain;
    };
    const Case cases[] = {
        {"error reply", {"-ERR wrong kind\r\n"}, {"redis error: ERR wrong kind"}},
        {"a line of 4095 bytes is read whole",
         {"-" + std::string(4094, 'e') + "\r\n"},
         {"redis error: " + std::string(4094, 'e')}},
        {"a line reaching 4097 bytes", {"-" + line_4097 + "\r\n"}, {"redis response line is too long"}},
        {"a line that is not UTF-8",
         {"-\xff\xfe\r\n"},
         {"redis response line is not utf-8", "invalid utf-8 sequence from index 1"}},
        {"simple string instead of bulk", {"+OK\r\n"}, {"unexpected redis bulk response: +OK"}},
        {"empty line", {"\r\n"}, {"unexpected redis bulk response: "}},
        {"letters as length", {"$abc\r\n"}, {"invalid redis bulk length: abc", "invalid digit found in string"}},
        {"no length", {"$\r\n"}, {"invalid redis bulk length: ", "cannot parse integer from empty string"}},
        {"negative length other than nil",
         {"$-2\r\n"},
         {"invalid redis bulk length: -2", "invalid digit found in string"}},
        {"length beyond 64 bits",
         {"$18446744073709551616\r\n"},
         {"invalid redis bulk length: 18446744073709551616", "number too large to fit in target type"}},
        // The server sends no payload and holds the connection: reading on would run into the limit.
        {"longer than any DNS message, refused before reading",
         {"$65536\r\n", false, true},
         {"invalid redis bulk length: 65536", "larger than the limit of 65535 bytes"}},
        {"payload cut short", {"$10\r\nabc", true}, {"cannot read redis bulk payload", "End of file"}},
        {"connection closed before the value's reply", {"", true}, {"cannot read redis response line", "End of file"}},
        {"line cut short", {"$3", true}, {"cannot read redis response line", "End of file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid remaining life of 60 s, so each failure here comes from the GET reply.
        ScriptedResp server({{":60000\r\n"}, c.reply});
        EXPECT_EQ(failure_of(redis_get(server.address(), "k", kLimit)), c.chain);
    }
}

// The request is a RESP array of four bulk strings; the value's bytes 00 0D 0A FF go out raw after
// "$4", and the expected string's length is given as 62 because it holds a NUL.
TEST(RespClient, SetexRequestAndReplies) {
    {
        ScriptedResp server({{"+OK\r\n"}});
        block_on(redis_setex(server.address(), "tarnwick:dns:a.test:A", 300, {0x00, 0x0D, 0x0A, 0xFF}, kLimit));
        EXPECT_EQ(server.raw(), std::string("*4\r\n$5\r\nSETEX\r\n$21\r\ntarnwick:dns:a.test:A\r\n$3\r\n300\r\n$4\r\n"
                                            "\x00\r\n\xff\r\n",
                                            62));
    }
    struct Case {
        const char* name;
        std::string reply;
        Chain chain;
    };
    // Only +OK is taken; an error reply keeps the server's text, anything else is refused with the
    // line it got.
    const Case cases[] = {
        {"error reply",
         "-ERR invalid expire time in 'setex' command\r\n",
         {"redis error: ERR invalid expire time in 'setex' command"}},
        {"other simple string", "+QUEUED\r\n", {"unexpected redis response: +QUEUED"}},
        {"empty line", "\r\n", {"unexpected redis response: "}},
        {"bulk instead of status", "$2\r\nOK\r\n", {"unexpected redis response: $2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResp server({{c.reply}});
        EXPECT_EQ(failure_of(redis_setex(server.address(), "k", 1, {1}, kLimit)), c.chain);
    }
}

// KEYS is sent first, then every key it listed in one DEL; the count is the server's DEL reply,
// not how many keys were sent, and with no keys no DEL is sent.
TEST(RespClient, DeleteByPatternCountsAndRefusals) {
    struct Case {
        const char* name;
        std::vector<ScriptedResp::Reply> replies;
        std::optional<std::uint64_t> removed;
        Chain chain;
        std::vector<std::vector<std::string>> commands;
    };
    const std::vector<std::string> keys = {"KEYS", "tarnwick:dns:*"};
    // KEYS items may be up to 1 MiB, far above GET's 65535-byte limit; a nil item is skipped, a
    // nil array refused, and a huge item count fails only once the stream ends.
    const Case cases[] = {
        {"no key: no DEL", {{"*0\r\n"}}, 0, {}, {keys}},
        {"nil items skipped", {{"*3\r\n$1\r\na\r\n$-1\r\n$1\r\nb\r\n"}, {":2\r\n"}}, 2, {}, {keys, {"DEL", "a", "b"}}},
        {"the server's count", {{"*2\r\n$1\r\na\r\n$1\r\nb\r\n"}, {":1\r\n"}}, 1, {}, {keys, {"DEL", "a", "b"}}},
        {"a key longer than a DNS message",
         {{"*1\r\n$65536\r\n" + std::string(65536, 'k') + "\r\n"}, {":1\r\n"}},
         1,
         {},
         {keys, {"DEL", std::string(65536, 'k')}}},
        {"KEYS item above the 1 MiB limit",
         {{"*1\r\n$1048577\r\n", false, true}},
         std::nullopt,
         {"invalid redis bulk length: 1048577", "larger than the limit of 1048576 bytes"},
         {keys}},
        {"KEYS error", {{"-ERR busy\r\n"}}, std::nullopt, {"redis error: ERR busy"}, {keys}},
        {"KEYS bad count",
         {{"*x\r\n"}},
         std::nullopt,
         {"invalid redis array length: x", "invalid digit found in string"},
         {keys}},
        {"KEYS nil array",
         {{"*-1\r\n"}},
         std::nullopt,
         {"invalid redis array length: -1", "invalid digit found in string"},
         {keys}},
        {"KEYS other kind", {{"$3\r\nabc\r\n"}}, std::nullopt, {"unexpected redis array response: $3"}, {keys}},
        {"KEYS item of another kind", {{"*1\r\n:1\r\n"}}, std::nullopt, {"unexpected redis bulk response: :1"}, {keys}},
        {"a huge count is not trusted",
         {{"*1000000000000\r\n$1\r\na\r\n", true}},
         std::nullopt,
         {"cannot read redis response line", "End of file"},
         {keys}},
        {"DEL error",
         {{"*1\r\n$1\r\na\r\n"}, {"-ERR no\r\n"}},
         std::nullopt,
         {"redis error: ERR no"},
         {keys, {"DEL", "a"}}},
        {"DEL bad number",
         {{"*1\r\n$1\r\na\r\n"}, {":1x\r\n"}},
         std::nullopt,
         {"invalid redis integer response: 1x", "invalid digit found in string"},
         {keys, {"DEL", "a"}}},
        {"DEL other kind",
         {{"*1\r\n$1\r\na\r\n"}, {"+OK\r\n"}},
         std::nullopt,
         {"unexpected redis integer response: +OK"},
         {keys, {"DEL", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResp server(c.replies);
        if (c.removed) {
            EXPECT_EQ(block_on(redis_delete_by_pattern(server.address(), "tarnwick:dns:*", kLimit)), *c.removed);
        } else {
            EXPECT_EQ(failure_of(redis_delete_by_pattern(server.address(), "tarnwick:dns:*", kLimit)), c.chain);
        }
        // The commands sent are checked for failures too: a failed KEYS reply sends no DEL.
        EXPECT_EQ(server.commands(), c.commands);
    }
}

// 20,000 keys go into a single DEL in the order KEYS listed them, within a 10 s limit for the
// larger exchange.
TEST(RespClient, KeysReplyOfManyItems) {
    constexpr int kCount = 20'000;
    std::string reply = "*" + std::to_string(kCount) + "\r\n";
    std::vector<std::string> del = {"DEL"};
    for (int i = 0; i < kCount; ++i) {
        const std::string key = "tarnwick:dns:n" + std::to_string(i) + ".test:A";
        reply += "$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
        del.push_back(key);
    }
    ScriptedResp server({{reply}, {":" + std::to_string(kCount) + "\r\n"}});
    EXPECT_EQ(block_on(redis_delete_by_pattern(server.address(), "tarnwick:dns:*", 10s)), std::uint64_t{kCount});
    const auto commands = server.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], del);
}

// A peer that resets the connection: one of the request writes fails, or else the reply read,
// always over the operating system's error.
TEST(RespClient, ResetConnectionFailsTheRequestWrite) {
    // The 4 MiB value makes a long request for the reset to cut into.
    ScriptedResp server({}, true);
    const auto chain =
        failure_of(redis_setex(server.address(), "k", 1, std::vector<std::uint8_t>(4 << 20, 'x'), kLimit));
    // The chain has exactly two links: the step that failed and the operating system's error under
    // it.
    ASSERT_EQ(chain.size(), 2u);
    // The reset may reach the client while its connect is still being reported.
    EXPECT_THAT(chain[0], ::testing::AnyOf("cannot connect redis cache at " + server.address().to_string(),
                                           "cannot write redis array header", "cannot write redis bulk header",
                                           "cannot write redis bulk body", "cannot write redis bulk terminator",
                                           "cannot read redis response line"));
    EXPECT_THAT(chain[1], ::testing::AnyOf("Connection reset by peer (os error 104)", "Broken pipe (os error 32)",
                                           "End of file"));
}

TEST(RespClient, UnreachableServer) {
    // A port that free_tcp_port reports free, so the connect is refused.
    const auto address = SocketAddress::from_str("127.0.0.1:" + std::to_string(testing::free_tcp_port()));
    EXPECT_EQ(failure_of(redis_get(address, "k", kLimit)),
              (Chain{"cannot connect redis cache at " + address.to_string(), "Connection refused (os error 111)"}));
}

// The scripted server holds the connection without replying, so only the 300 ms limit ends the
// lookup; the 5 s bound shows it did not wait much longer.
TEST(RespClient, ServerThatNeverAnswersEndsAtTheTimeLimit) {
    ScriptedResp server({{"", false, true}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(redis_get(server.address(), "k", 300ms)),
              (Chain{"redis operation at " + server.address().to_string() + " timed out after 300 ms"}));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 5s);
}

// Cancelled while it waits for the reply, an exchange ends as cancelled: no failure with a context
// of the step it was in, so the task is not reported as failed.
TEST(RespClient, CancelledWhileWaitingForTheReplyEndsAsCancelled) {
    // Captures error records only: any of them fails the test below.
    const tarnwick::testing::LogCapture log(log::Level::Error);
    ScriptedResp server({{"", false, true}});
    Runtime runtime(1);
    // An hour's limit, so only the cancel can end this exchange during the test.
    const auto task = spawn_task(runtime.executor(), "redis get", [](SocketAddress address) -> Task<void> {
        co_await redis_get(address, "k", 1h);
    }(server.address()));
    // Once the server has a command, the client is past its writes and waits for the reply.
    ASSERT_TRUE(server.wait_for_commands(1, 10s));
    task.cancel();
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Cancelled);
    for (const auto& record : log.records()) {
        ADD_FAILURE() << "logged: " << record.message;
    }
}

// Through the cache: a Redis failure is one debug line and a miss; nothing reaches the caller.
TEST(RespClient, CacheTreatsRedisFailuresAsMisses) {
    tarnwick::testing::LogCapture log;
    // Replies go one per command: PTTL gets the error, GET's nil is never read, and SETEX gets
    // nothing and runs into the 300 ms limit.
    ScriptedResp server({{"-ERR boom\r\n"}, {"$-1\r\n"}, {"", false, true}});
    DnsCache cache(DnsCacheSettings{.ttl_secs = 60, .redis_addr = server.address(), .redis_timeout = 300ms});
    EXPECT_EQ(block_on(cache.get("tarnwick:dns:a.test:A", 1)), std::nullopt);
    block_on(cache.set("tarnwick:dns:b.test:A", {1, 2}));
    // The failed SETEX does not undo the memory store.
    EXPECT_EQ(cache.memory_size(), 1u) << "the memory store happens whatever Redis does";
    std::vector<std::string> debug;
    for (const auto& record : log.records()) {
        // Only debug records of the cache's log target count.
        if (record.level == log::Level::Debug && record.target == "tarnwick_core::dns") {
            debug.push_back(record.message);
        }
    }
    // Exactly two lines, each the key and the failure's chain joined by ": ", and nothing thrown
    // to the caller.
    EXPECT_EQ(debug,
              (std::vector<std::string>{"redis dns cache get failed key=tarnwick:dns:a.test:A: redis error: ERR boom",
                                        "redis dns cache set failed key=tarnwick:dns:b.test:A: redis operation at " +
                                            server.address().to_string() + " timed out after 300 ms"}));
}

}  // namespace
}  // namespace tarnwick::dns
