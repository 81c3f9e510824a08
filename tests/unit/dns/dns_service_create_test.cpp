/*
 * Checks that DnsService::create turns a config::DnsConfig into service fields: bind and upstream
 * socket addresses, the request timeout, cache settings with an optional Redis address, the
 * dashboard alias, and the gateway and nft settings. Bad addresses fail with an error whose chain
 * holds the outer message, then its cause. Other tests check that copies share the cache, that a
 * huge timeout saturates, how the result structs serialise to JSON, and what clear_cache reports
 * without Redis.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "common/error.hpp"
#include "dns/dns_service.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::dns {
namespace {

// A valid baseline. Each test changes one field of it before calling create.
config::DnsConfig dns_config() {
    config::DnsConfig dns;
    dns.bind = "127.0.0.1:5353";
    dns.upstreams = {"192.0.2.53:53", "[2001:db8::53]:5353"};
    dns.request_timeout_ms = 1500;
    dns.dashboard.addr = IpAddress::from_str("192.0.2.80");
    return dns;
}

// One runtime, kept for the whole program, serves every call. The empty braces default-construct
// the remaining arguments.
DnsService create(const config::DnsConfig& dns) {
    static Runtime runtime(1);
    return DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, {}, {}, {}, {});
}

// Returns the error's chain, or the single entry "no failure" when create succeeds, so EXPECT_EQ
// prints a comparable value either way.
std::vector<std::string> failure_of(const config::DnsConfig& dns) {
    try {
        create(dns);
    } catch (const Error& error) {
        return error.chain();
    }
    return {"no failure"};
}

TEST(DnsServiceCreate, SettingsFromTheConfiguration) {
    testing::LogCapture log;
    auto dns = dns_config();
    dns.cache.ttl_secs = 42;
    dns.cache.redis_addr = " redis://10.0.0.5:6379/ ";
    dns.dashboard.domain = "Dash.Example.";
    dns.dashboard.ttl_secs = 12;
    config::GatewayConfig gateway{.enabled = true, .lan_ifaces = {"eth1"}};
    Runtime runtime(1);
    const auto service =
        DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, gateway, {}, {}, {.table = "t1"});
    EXPECT_EQ(service.bind, SocketAddress::from_str("127.0.0.1:5353"));
    EXPECT_EQ(service.upstreams, (std::vector<SocketAddress>{SocketAddress::from_str("192.0.2.53:53"),
                                                             SocketAddress::from_str("[2001:db8::53]:5353")}));
    EXPECT_EQ(service.timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(service.gateway, gateway);
    EXPECT_EQ(service.nft.table, "t1");
    EXPECT_TRUE(service.cache.enabled());
    EXPECT_EQ(service.cache.ttl_secs(), 42u);
    EXPECT_EQ(service.cache.redis_addr(), SocketAddress::from_str("10.0.0.5:6379"));
    EXPECT_EQ(service.cache.settings().redis_timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(service.dashboard,
              (DashboardAlias{.domain = "dash.example", .ttl_secs = 12, .addr = IpAddress::from_str("192.0.2.80")}));
    EXPECT_TRUE(service.routing);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0],
              (testing::LogRecord{log::Level::Info, "tarnwick_core::dns",
                                  "dns dashboard alias enabled domain=dash.example addr=192.0.2.80 ttl_secs=12"}));
}

// A store through the copy shows up in the original's memory count, so both refer to one cache.
TEST(DnsServiceCreate, CopiesShareCacheRoutingAndLock) {
    const auto service = create(dns_config());
    const DnsService copy = service;
    EXPECT_EQ(copy.routing, service.routing);
    copy.cache.set_memory("tarnwick:dns:a.test:A", {1, 2, 3});
    EXPECT_EQ(service.cache.memory_size(), 1u);
}

// The address fields take only an IP literal with a port, so host names, missing ports and a Redis
// database suffix all fail. The Redis address is parsed even with the cache off.
TEST(DnsServiceCreate, RefusesAddressesThatAreNoIpLiteralWithPort) {
    struct Case {
        const char* name;
        void (*change)(config::DnsConfig&);
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"bind without a port",
         [](config::DnsConfig& d) { d.bind = "127.0.0.1"; },
         {"cannot parse dns.bind=127.0.0.1 as socket address", "invalid socket address syntax"}},
        {"bind as a host name",
         [](config::DnsConfig& d) { d.bind = "localhost:53"; },
         {"cannot parse dns.bind=localhost:53 as socket address", "invalid socket address syntax"}},
        {"invalid upstream after a valid one",
         [](config::DnsConfig& d) {
             // The valid first entry does not hide the bad second one, and the message names the
             // entry that failed.
             d.upstreams = {"192.0.2.1:53", "dns.example:53"};
         },
         {"cannot parse dns upstream dns.example:53 as socket address", "invalid socket address syntax"}},
        {"invalid upstream before a valid one",
         [](config::DnsConfig& d) {
             d.upstreams = {"192.0.2.1", "192.0.2.2:53"};
         },
         {"cannot parse dns upstream 192.0.2.1 as socket address", "invalid socket address syntax"}},
        {"no upstream",
         [](config::DnsConfig& d) { d.upstreams.clear(); },
         {"dns.upstreams must contain at least one valid socket address"}},
        {"redis scheme alone",
         [](config::DnsConfig& d) { d.cache.redis_addr = "redis://"; },
         {"cannot parse redis address ", "invalid socket address syntax"}},
        {"redis database number",
         [](config::DnsConfig& d) { d.cache.redis_addr = "10.0.0.5:6379/0"; },
         {"cannot parse redis address 10.0.0.5:6379/0", "invalid socket address syntax"}},
        {"redis host name",
         [](config::DnsConfig& d) { d.cache.redis_addr = "redis://cache.local:6379"; },
         {"cannot parse redis address cache.local:6379", "invalid socket address syntax"}},
        {"redis error checked even with the cache off",
         [](config::DnsConfig& d) {
             d.cache.enabled = false;
             d.cache.redis_addr = "nowhere";
         },
         {"cannot parse redis address nowhere", "invalid socket address syntax"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dns = dns_config();
        c.change(dns);
        EXPECT_EQ(failure_of(dns), c.chain);
    }
}

// Each accepted spelling parses to the same socket address. Leaving redis_addr unset gives no
// address at all.
TEST(DnsServiceCreate, RedisAddressForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.5:6379", "10.0.0.5:6379"},
        {"redis://10.0.0.5:6379/", "10.0.0.5:6379"},
        {"\t10.0.0.5:6379\n", "10.0.0.5:6379"},
        {"redis://[2001:db8::5]:6379", "[2001:db8::5]:6379"},
    };
    for (const auto& [configured, parsed] : cases) {
        SCOPED_TRACE(configured);
        auto dns = dns_config();
        dns.cache.redis_addr = configured;
        EXPECT_EQ(create(dns).cache.redis_addr(), SocketAddress::from_str(parsed));
    }
    EXPECT_EQ(create(dns_config()).cache.redis_addr(), std::nullopt);
}

// request_timeout_ms at the uint64 maximum clamps rather than wrapping: the result is over 100
// years and no more than the steady clock's largest duration in milliseconds.
TEST(DnsServiceCreate, HugeTimeoutSaturates) {
    auto dns = dns_config();
    dns.request_timeout_ms = std::numeric_limits<std::uint64_t>::max();
    const auto service = create(dns);
    EXPECT_GT(service.timeout, std::chrono::hours(24 * 365 * 100));
    EXPECT_LE(service.timeout,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()));
}

// ordered_json keeps the fields in declared order. An unset redis_removed serialises as null,
// while an explicit 0 stays 0.
TEST(DnsServiceResults, JsonForms) {
    EXPECT_EQ(nlohmann::ordered_json(DnsCacheClearResult{.enabled = true, .memory_removed = 12}).dump(),
              R"({"enabled":true,"memory_removed":12,"redis_removed":null})");
    EXPECT_EQ(
        nlohmann::ordered_json(DnsCacheClearResult{.enabled = false, .memory_removed = 0, .redis_removed = 0}).dump(),
        R"({"enabled":false,"memory_removed":0,"redis_removed":0})");
    EXPECT_EQ(nlohmann::ordered_json(NftReloadResult{.route_sets = 3}).dump(), R"({"route_sets":3})");
}

// With the cache off and no Redis address, clearing still empties the memory map and reports 1
// removed, and redis_removed stays empty.
TEST(DnsServiceClearCache, ReportsMemoryCountWithoutRedis) {
    Runtime runtime(1);
    auto dns = dns_config();
    dns.cache.enabled = false;
    const auto service = DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, {}, {}, {}, {});
    service.cache.set_memory("tarnwick:dns:a.test:A", {1});
    const auto result = runtime.block_on(service.clear_cache());
    EXPECT_EQ(result, (DnsCacheClearResult{.enabled = false, .memory_removed = 1, .redis_removed = std::nullopt}));
}

}  // namespace
}  // namespace tarnwick::dns
