// A query road that must wait keeps the request it read as its own bytes: the reader reuses its
// buffer for the next datagram as soon as the road leaves it.
#include <algorithm>
#include <gtest/gtest.h>

#include "dns/message_builder.hpp"
#include "dns/name.hpp"
#include "dns/query_road.hpp"
#include "netns/dns/routing_updates_fixture.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

constexpr const char* kRouteBatch = "incrementally adding nft route targets for 1 route set(s)";

// A query for the A records of `name`, without a question when `name` is empty.
std::vector<std::uint8_t> a_query(const std::string& name) {
    MessageBuilder builder(Header{.id = 0x4321, .rd = true});
    if (!name.empty()) {
        builder.add_question(WireName::from_text(name).view(), record_type::A, record_class::IN);
    }
    return std::move(builder).finish();
}

std::vector<std::uint8_t> a_answer(const std::string& name, const IpAddress& address) {
    MessageBuilder builder(Header{.id = 0x4321, .qr = true, .rd = true, .ra = true});
    const auto owner = WireName::from_text(name);
    builder.add_question(owner.view(), record_type::A, record_class::IN);
    const auto octets = address.octets();
    builder.add_record(Section::Answer, owner.view(), record_type::A, record_class::IN, 60,
                       std::vector<std::uint8_t>(octets.begin(), octets.end()));
    return std::move(builder).finish();
}

class QueryRoadWaitTest : public RoutingUpdatesTest {
protected:
    void SetUp() override {
        RoutingUpdatesTest::SetUp();
        service_.cache = DnsCache(DnsCacheSettings{});  // the memory tier alone
    }

    void cache(const std::string& name, const IpAddress& address) {
        const auto request = a_query(name);
        service_.cache.set_memory(*dns_cache_key(Message::parse(request)), a_answer(name, address));
    }

    // advance() on a buffer overwritten as soon as it returns, as the reader's is by the next datagram.
    void expect_kept(QueryRoad& road, const std::vector<std::uint8_t>& request) {
        auto buffer = request;
        log::Batch records;
        ASSERT_FALSE(road.advance(service_, buffer, records));
        std::fill(buffer.begin(), buffer.end(), 0xFF);
        EXPECT_TRUE(std::ranges::equal(road.request().wire(), request));
    }
};

TEST_F(QueryRoadWaitTest, ACacheHitThatWaitsForItsRoutingUpdateKeepsItsOwnRequest) {
    const auto client = SocketAddress::from_str("127.0.0.1:5300");
    const struct {
        const char* name;
        const char* query;
        const char* address;
        bool during_reload;  // otherwise while a held batch writes the address
    } cases[] = {
        {"the address pending in a batch", "pending.example.test", "192.0.2.45", false},
        {"a reload running", "reloading.example.test", "192.0.2.46", true},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const auto address = ip(one.address);
        cache(one.query, address);
        const LogCapture capture(log::Level::Debug);
        std::optional<RoutingUpdates::Wait> head;
        JoinHandle reloading;
        if (one.during_reload) {
            const int before = watch_.runs();
            watch_.hold();
            reloading = spawn_task(runtime_.executor(), "reload", reloaded(apps_));
            watch_.wait_started(before + 1);
        } else {
            pool_.close();
            head.emplace(begin(resolution("head.example.test", {address})));
            wait_for_message(capture, kRouteBatch);
        }

        QueryRoad road(QueryTransport::Udp, client);
        const auto request = a_query(one.query);
        expect_kept(road, request);

        watch_.release();
        pool_.open();
        log::Batch records;
        runtime_.block_on(road.finish(service_, records));
        EXPECT_EQ(Message::parse(road.answer()).header().id, 0x4321);
        EXPECT_TRUE(kernel_holds("dst4_1", address));
        if (head) {
            EXPECT_TRUE(finish(std::move(*head)).script_applied);
        } else {
            EXPECT_EQ(runtime_.block_on(reloading.join()), TaskOutcome::Succeeded);
        }
    }
}

// Roads that go on to an upstream (none answers here, so they are left before forwarding).
TEST_F(QueryRoadWaitTest, ARoadGoingUpstreamKeepsItsOwnRequest) {
    for (const auto* name : {"miss.example.test", ""}) {
        SCOPED_TRACE(name);
        QueryRoad road(QueryTransport::Udp, SocketAddress::from_str("127.0.0.1:5300"));
        expect_kept(road, a_query(name));
    }
}

}  // namespace
}  // namespace tarnwick::dns
