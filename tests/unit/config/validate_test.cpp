// Validation: the checks in their order with their messages, the interface names, the slots.
#include <gtest/gtest.h>

#include <functional>

#include "config/config.hpp"
#include "common/error.hpp"
#include "config/interface_name.hpp"

namespace tarnwick::config {
namespace {

Config valid() {
    Config config;
    config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});
    config.dns.bind = "127.0.0.1:5353";
    return config;
}

NamespaceConfig app(std::string name, std::string command = "run") {
    return NamespaceConfig{.name = std::move(name), .command = std::move(command)};
}

std::string outcome(Config& config) {
    try {
        config.validate_and_index();
        return "ok";
    } catch (const Error& e) {
        return e.inline_text();
    }
}

struct Case {
    std::string label;
    std::function<void(Config&)> change;
    std::string expected;
};

void gateway_on(Config& c, std::vector<std::string> lan, std::optional<std::string> wan = std::nullopt) {
    c.gateway.enabled = true;
    c.gateway.lan_ifaces = std::move(lan);
    c.gateway.wan_iface = std::move(wan);
}

// Breaks every check after step 2.
void break_everything(Config& c) {
    gateway_on(c, {});
    c.dns.bind = "";
    c.api.bind = "";
    c.apps[0].name = "";
}

TEST(ValidateTest, ChecksInOrder) {
    const std::string kSocket = ": invalid socket address syntax";
    const Case cases[] = {
        {"valid", [](Config&) {}, "ok"},
        {"1 no app", [](Config& c) { break_everything(c); c.apps.clear(); },
         "config must contain at least one app"},
        {"2 too many apps",
         [](Config& c) {
             c.apps.assign(251, app(""));
             break_everything(c);
         },
         "MVP supports up to 250 apps"},
        {"3 no lan", [](Config& c) { gateway_on(c, {}, " "); },
         "gateway.lan_ifaces must contain at least one interface when gateway.enabled=true"},
        {"4 blank lan", [](Config& c) { gateway_on(c, {"eth0", " \t"}); },
         "gateway.lan_ifaces must not contain empty interface names"},
        {"4 before the name check", [](Config& c) { gateway_on(c, {"a\"b", ""}); },
         "gateway.lan_ifaces must not contain empty interface names"},
        {"4b lan name", [](Config& c) { gateway_on(c, {"eth0", "eth1\"; flush ruleset; \""}); },
         "gateway.lan_ifaces contains an invalid interface name: eth1\"; flush ruleset; \""},
        {"4b before 5", [](Config& c) { gateway_on(c, {"a/b"}, ""); },
         "gateway.lan_ifaces contains an invalid interface name: a/b"},
        {"5 blank wan", [](Config& c) { gateway_on(c, {"eth1"}, "\u00a0"); }, "gateway.wan_iface must not be empty when set"},
        {"5b wan name", [](Config& c) { gateway_on(c, {"eth1"}, "eth0\n"); },
         "gateway.wan_iface=eth0\n is not a valid interface name"},
        {"5b before 6",
         [](Config& c) {
             gateway_on(c, {"eth1"}, "0123456789abcdef");
             c.dns.bind = "";
         },
         "gateway.wan_iface=0123456789abcdef is not a valid interface name"},
        {"gateway on, no wan", [](Config& c) { gateway_on(c, {"eth1", "br-lan.10"}); }, "ok"},
        {"gateway off checks nothing",
         [](Config& c) {
             c.gateway.lan_ifaces = {"", "a\"b"};
             c.gateway.wan_iface = " ";
         },
         "ok"},
        {"6 blank dns.bind", [](Config& c) { c.dns.bind = " "; }, "dns.bind must not be empty"},
        {"7 dns.bind with a blank", [](Config& c) { c.dns.bind = " 0.0.0.0:53"; },
         "dns.bind= 0.0.0.0:53 is not a valid socket address" + kSocket},
        {"7 host name", [](Config& c) { c.dns.bind = "localhost:53"; },
         "dns.bind=localhost:53 is not a valid socket address" + kSocket},
        {"8 port 0", [](Config& c) { c.dns.bind = "0.0.0.0:0"; }, "dns.bind must use a non-zero port"},
        {"IPv6 bind", [](Config& c) { c.dns.bind = "[::]:53"; }, "ok"},
        {"9 no upstream", [](Config& c) { c.dns.upstreams.clear(); }, "dns.upstreams must contain at least one server"},
        {"10 blank upstream", [](Config& c) { c.dns.upstreams = {"1.1.1.1:53", ""}; },
         "dns.upstreams must not contain empty values"},
        {"10 before 11", [](Config& c) { c.dns.upstreams = {"bad", " "}; }, "dns.upstreams must not contain empty values"},
        {"11 bad upstream", [](Config& c) { c.dns.upstreams = {"1.1.1.1:53", "bad"}; },
         "dns upstream bad is not a valid socket address" + kSocket},
        {"12 upstream port 0", [](Config& c) { c.dns.upstreams = {"8.8.8.8:0", "bad"}; },
         "dns upstream 8.8.8.8:0 must use a non-zero port"},
        {"11 before a later 12", [](Config& c) { c.dns.upstreams = {"bad", "8.8.8.8:0"}; },
         "dns upstream bad is not a valid socket address" + kSocket},
        {"13 time-out", [](Config& c) {
             c.dns.request_timeout_ms = 0;
             c.dns.cache.enabled = false;
             c.dns.dashboard.enabled = false;
         },
         "dns.request_timeout_ms must be greater than 0"},
        {"14 cache ttl", [](Config& c) { c.dns.cache.ttl_secs = 0; },
         "dns.cache.ttl_secs must be greater than 0 when dns.cache.enabled=true"},
        {"14 cache off", [](Config& c) {
             c.dns.cache.enabled = false;
             c.dns.cache.ttl_secs = 0;
         },
         "ok"},
        {"15 blank domain", [](Config& c) { c.dns.dashboard.domain = "\u3000"; },
         "dns.dashboard.domain must not be empty when enabled"},
        {"16 wildcard", [](Config& c) { c.dns.dashboard.domain = "*.tarnwick.local"; },
         "dns.dashboard.domain must not contain wildcards"},
        {"17 dashboard ttl", [](Config& c) { c.dns.dashboard.ttl_secs = 0; },
         "dns.dashboard.ttl_secs must be greater than 0 when enabled"},
        {"dashboard off", [](Config& c) {
             c.dns.dashboard = {.enabled = false, .domain = "*", .ttl_secs = 0};
         },
         "ok"},
        {"18 blank redis", [](Config& c) { c.dns.cache.redis_addr = " "; }, "dns.cache.redis_addr must not be empty when set"},
        {"19 bad redis, cache off", [](Config& c) {
             c.dns.cache.enabled = false;
             c.dns.cache.redis_addr = "nonsense";
         },
         "dns.cache.redis_addr=nonsense is not a valid socket address" + kSocket},
        {"19 bare scheme", [](Config& c) { c.dns.cache.redis_addr = "redis://"; },
         "dns.cache.redis_addr= is not a valid socket address" + kSocket},
        {"19 one slash only", [](Config& c) { c.dns.cache.redis_addr = "redis://127.0.0.1:6379//"; },
         "dns.cache.redis_addr=127.0.0.1:6379/ is not a valid socket address" + kSocket},
        {"19 redis forms", [](Config& c) { c.dns.cache.redis_addr = " redis://127.0.0.1:6379/ "; }, "ok"},
        {"19 redis port 0", [](Config& c) { c.dns.cache.redis_addr = "127.0.0.1:0"; }, "ok"},
        {"20 blank api", [](Config& c) { c.api.bind = ""; }, "api.bind must not be empty"},
        {"21 bad api", [](Config& c) { c.api.bind = "[::1]"; }, "api.bind=[::1] is not a valid socket address" + kSocket},
        {"22 api port 0", [](Config& c) { c.api.bind = "[::1]:0"; }, "api.bind must use a non-zero port"},
        {"sections before apps", [](Config& c) {
             c.api.bind = "x";
             c.apps[0].name = "";
         },
         "api.bind=x is not a valid socket address" + kSocket},
        {"23 blank name", [](Config& c) { c.apps = {app("a"), app("b"), app("\u2003")}; }, "app #3 has an empty name"},
        {"23 duplicate", [](Config& c) { c.apps = {app("web"), app("Web"), app(" web"), app("web")}; },
         "duplicate app name: web"},
        {"23 blank command", [](Config& c) { c.apps = {app("web", "\n")}; }, "app web has an empty command"},
        {"23 in list order", [](Config& c) { c.apps = {app("a", ""), app("a")}; }, "app a has an empty command"},
        {"not checked", [](Config& c) {
             c.restart_backoff_secs = 0;
             c.dns.upstreams = {"1.1.1.1:53", "1.1.1.1:53"};
             c.apps[0].name = "\u200b";
         },
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Config config = valid();
        c.change(config);
        EXPECT_EQ(outcome(config), c.expected);
    }
}

TEST(ValidateTest, SlotsFollowListOrder) {
    Config config = valid();
    config.apps.assign(250, app(""));
    for (std::size_t i = 0; i < config.apps.size(); ++i) {
        config.apps[i].name = "app" + std::to_string(i);
    }
    ASSERT_EQ(outcome(config), "ok");
    for (std::size_t i = 0; i < config.apps.size(); ++i) {
        EXPECT_EQ(config.apps[i].index, i + 1);
    }
    ASSERT_EQ(outcome(config), "ok");  // a second run gives the same slots
    EXPECT_EQ(config.apps.back().index, 250u);

    std::swap(config.apps[0], config.apps[9]);
    ASSERT_EQ(outcome(config), "ok");
    EXPECT_EQ(config.apps[0].name, "app9");
    EXPECT_EQ(config.apps[0].index, 1u);
}

TEST(ValidateTest, SlotsAreSetBeforeEachAppsChecks) {
    Config config = valid();
    config.apps = {app("a"), app("a"), app("c")};
    EXPECT_EQ(outcome(config), "duplicate app name: a");
    EXPECT_EQ(config.apps[0].index, 1u);
    EXPECT_EQ(config.apps[1].index, 2u);
    EXPECT_EQ(config.apps[2].index, 0u);
}

TEST(InterfaceNameTest, KernelAndNftSafeNames) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"eth0", true}, {"br-lan.10", true}, {"wg0@x", true}, {"\u00e9th0", true}, {"0123456789abcde", true},
        {"\xff\xfe", true}, {"", false}, {"0123456789abcdef", false}, {".", false}, {"..", false}, {"...", true},
        {"a/b", false}, {"a:b", false}, {"a b", false}, {"a\tb", false}, {"a\nb", false}, {"a\rb", false},
        {"a\"b", false}, {"a\\b", false}, {"a\x7f", false}, {"a\x01", false}, {std::string("a\0b", 3), false},
        {"a\u00a0b", false}, {"a\u0085", false}, {"a\u2028", false}, {"a\u3000b", false}, {"a\u009b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        EXPECT_EQ(is_valid_interface_name(c.name), c.valid);
    }
}

}  // namespace
}  // namespace tarnwick::config
