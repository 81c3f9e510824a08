// Values in Redis that are no DNS answer: none of them takes memory, and each lookup is a miss or
// the rewrite failure that sends the query to the upstreams.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "common/error.hpp"
#include "dns/dns_cache.hpp"
#include "loopback_servers.hpp"
#include "unit/dns/dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedResp;

// The scripted server answers by script order, not by key, so this key only labels the commands.
constexpr const char* kKey = "tarnwick:dns:junk.test:A";
// PTTL's reply: a minute left, within the lifetime of any answer here.
constexpr const char* kLife = ":60000\r\n";

// Frames a RESP bulk string: "$", byte count, CRLF, bytes, CRLF; "ok" becomes "$2\r\nok\r\n".
std::string bulk(const std::string& value) { return "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n"; }

TEST(RedisJunk, AValueThatIsNoDnsMessageNeverReachesMemory) {
    const auto good = testing::answer("junk.test.", record_type::A, 0, {testing::a_record("junk.test.", "192.0.2.8")});
    const struct {
        const char* name;
        std::string reply;
        bool rewrite_fails;  // else a plain miss
    } cases[] = {
        {"a short value that does not parse", bulk("not a dns message"), true},
        {"a DNS message cut short", bulk(std::string(good.begin(), good.end() - 1)), true},
        {"a value longer than any DNS message", bulk(std::string(65536, 'x')), false},
        {"a value of 1 MiB", bulk(std::string(1 << 20, 'x')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four replies, a remaining life and a value for each of the two lookups, in the order the
        // commands arrive.
        ScriptedResp server({{kLife}, {c.reply}, {kLife}, {c.reply}});
        Runtime runtime(1);
        const DnsCache cache(DnsCacheSettings{.redis_addr = server.address(), .redis_timeout = 2s});
        // A second lookup shows nothing from the first was kept: it goes back to Redis and fails
        // or misses the same way.
        for (int lookup = 0; lookup < 2; ++lookup) {
            // Values of a parseable length reach the answer rewrite and throw; the two oversized
            // ones fail in the client on their length, which the cache reports as a plain miss.
            if (c.rewrite_fails) {
                try {
                    runtime.block_on(cache.get(kKey, 7));
                    ADD_FAILURE() << "a value that does not parse must fail the lookup";
                } catch (const Error& error) {
                    EXPECT_EQ(error.message(), "cannot parse cached dns response");
                }
            } else {
                EXPECT_FALSE(runtime.block_on(cache.get(kKey, 7)));
            }
            EXPECT_EQ(cache.memory_size(), 0u);
            EXPECT_EQ(cache.memory_bytes(), 0u);
        }
        // Two commands per lookup, PTTL and GET, so four for two lookups.
        EXPECT_EQ(server.commands().size(), 4u) << "each lookup asked Redis again";
    }
}

// A good value is copied to memory once its id is rewritten; the later memory read gets its own id
// and sends no third command.
TEST(RedisJunk, AnAnswerFromRedisIsKeptOnceItCarriesTheId) {
    const auto good = testing::answer("junk.test.", record_type::A, 0, {testing::a_record("junk.test.", "192.0.2.8")});
    ScriptedResp server({{kLife}, {bulk(std::string(good.begin(), good.end()))}});
    Runtime runtime(1);
    const DnsCache cache(DnsCacheSettings{.redis_addr = server.address(), .redis_timeout = 2s});
    const auto hit = runtime.block_on(cache.get(kKey, 0x0707));
    ASSERT_TRUE(hit);
    EXPECT_EQ(Message::parse(*hit).header().id, 0x0707);
    EXPECT_EQ(cache.memory_size(), 1u);
    const auto again = cache.get_from_memory(kKey, 0x0808);
    ASSERT_TRUE(again);
    EXPECT_EQ(Message::parse(*again).header().id, 0x0808);
    EXPECT_EQ(server.commands().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::dns
