// Validation: the checks in their order with their messages, the interface names, the slots.
#include <functional>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/interface_name.hpp"

namespace tarnwick::config {
namespace {

// Baseline config that passes every check; each case changes one thing from it.
Config valid() {
    Config config;
    config.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});
    config.dns.bind = "127.0.0.1:5353";
    return config;
}

// The default command is non-blank, so only the name decides whether such an app passes.
NamespaceConfig app(std::string name, std::string command = "run") {
    return NamespaceConfig{.name = std::move(name), .command = std::move(command)};
}

// validate_and_index both checks and assigns slots, so it changes config even when it throws.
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

// Breaks every check after the two on the number of apps.
void break_everything(Config& c) {
    gateway_on(c, {});
    c.dns.bind = "";
    c.api.bind = "";
    c.apps[0].name = "";
}

// The expected text shows which check fires first. The order is app count, gateway, dns.bind,
// upstreams, time-out, cache TTL, dashboard, Redis, api.bind, then each app in turn. Blank checks
// trim Unicode whitespace; addresses are parsed untrimmed as numeric socket addresses.
TEST(ValidateTest, ChecksInOrder) {
    const std::string kSocket = ": invalid socket address syntax";
    const Case cases[] = {
        {"a valid tree passes", [](Config&) {}, "ok"},
        {"no app, before every other check",
         [](Config& c) {
             break_everything(c);
             c.apps.clear();
         },
         "config must contain at least one app"},
        {"251 apps, before every other check",
         [](Config& c) {
             // Blank names on all 251 apps go unreported, because the count check comes first.
             c.apps.assign(251, app(""));
             break_everything(c);
         },
         "MVP supports up to 250 apps"},
        {"gateway on without LAN interfaces", [](Config& c) { gateway_on(c, {}, " "); },
         "gateway.lan_ifaces must contain at least one interface when gateway.enabled=true"},
        {"gateway on with a blank LAN interface",
         [](Config& c) {
             // Tabs and spaces trim to nothing, so the entry counts as empty.
             gateway_on(c, {"eth0", " \t"});
         },
         "gateway.lan_ifaces must not contain empty interface names"},
        {"blank LAN interface before an unsafe one",
         [](Config& c) {
             // The whole LAN list is scanned for blanks before any name is checked, so the later
             // empty entry is reported ahead of the earlier invalid one.
             gateway_on(c, {"a\"b", ""});
         },
         "gateway.lan_ifaces must not contain empty interface names"},
        {"LAN interface name unsafe in nft",
         [](Config& c) {
             // Quotes, spaces and semicolons fail the name check, and the message repeats the name
             // unchanged.
             gateway_on(c, {"eth0", "eth1\"; flush ruleset; \""});
         },
         "gateway.lan_ifaces contains an invalid interface name: eth1\"; flush ruleset; \""},
        {"LAN interface name before a blank WAN interface", [](Config& c) { gateway_on(c, {"a/b"}, ""); },
         "gateway.lan_ifaces contains an invalid interface name: a/b"},
        {"blank WAN interface", [](Config& c) { gateway_on(c, {"eth1"}, "\u00a0"); },
         "gateway.wan_iface must not be empty when set"},
        {"WAN interface name with a line feed", [](Config& c) { gateway_on(c, {"eth1"}, "eth0\n"); },
         "gateway.wan_iface=eth0\n is not a valid interface name"},
        {"WAN interface name too long, before dns.bind",
         [](Config& c) {
             // 16 characters is one more than the name check allows. The gateway checks come
             // before dns.bind, so its blank value is not reported.
             gateway_on(c, {"eth1"}, "0123456789abcdef");
             c.dns.bind = "";
         },
         "gateway.wan_iface=0123456789abcdef is not a valid interface name"},
        {"gateway on without a WAN interface passes",
         [](Config& c) {
             // With wan_iface unset, no WAN check runs.
             gateway_on(c, {"eth1", "br-lan.10"});
         },
         "ok"},
        {"gateway off checks no interface",
         [](Config& c) {
             // With the gateway disabled, none of its fields are checked.
             c.gateway.lan_ifaces = {"", "a\"b"};
             c.gateway.wan_iface = " ";
         },
         "ok"},
        {"blank dns.bind", [](Config& c) { c.dns.bind = " "; }, "dns.bind must not be empty"},
        {"dns.bind with a leading blank is parsed untrimmed", [](Config& c) { c.dns.bind = " 0.0.0.0:53"; },
         "dns.bind= 0.0.0.0:53 is not a valid socket address" + kSocket},
        {"dns.bind with a host name", [](Config& c) { c.dns.bind = "localhost:53"; },
         "dns.bind=localhost:53 is not a valid socket address" + kSocket},
        {"dns.bind with port 0", [](Config& c) { c.dns.bind = "0.0.0.0:0"; }, "dns.bind must use a non-zero port"},
        {"dns.bind in IPv6 brackets passes", [](Config& c) { c.dns.bind = "[::]:53"; }, "ok"},
        {"no upstream", [](Config& c) { c.dns.upstreams.clear(); }, "dns.upstreams must contain at least one server"},
        {"blank upstream",
         [](Config& c) {
             c.dns.upstreams = {"1.1.1.1:53", ""};
         },
         "dns.upstreams must not contain empty values"},
        {"blank upstream before an earlier malformed one",
         [](Config& c) {
             // Upstreams are scanned for blanks before any is parsed.
             c.dns.upstreams = {"bad", " "};
         },
         "dns.upstreams must not contain empty values"},
        {"malformed upstream",
         [](Config& c) {
             c.dns.upstreams = {"1.1.1.1:53", "bad"};
         },
         "dns upstream bad is not a valid socket address" + kSocket},
        {"upstream with port 0",
         [](Config& c) {
             // Each upstream is parsed and then checked for port 0 before the next one, so the
             // first bad entry in list order decides the message.
             c.dns.upstreams = {"8.8.8.8:0", "bad"};
         },
         "dns upstream 8.8.8.8:0 must use a non-zero port"},
        {"malformed upstream before a later one with port 0",
         [](Config& c) {
             c.dns.upstreams = {"bad", "8.8.8.8:0"};
         },
         "dns upstream bad is not a valid socket address" + kSocket},
        {"zero time-out with cache and dashboard off",
         [](Config& c) {
             // The time-out is checked whatever the cache and dashboard settings.
             c.dns.request_timeout_ms = 0;
             c.dns.cache.enabled = false;
             c.dns.dashboard.enabled = false;
         },
         "dns.request_timeout_ms must be greater than 0"},
        {"zero cache TTL with the cache on", [](Config& c) { c.dns.cache.ttl_secs = 0; },
         "dns.cache.ttl_secs must be greater than 0 when dns.cache.enabled=true"},
        {"zero cache TTL with the cache off passes",
         [](Config& c) {
             // The cache TTL is checked only when the cache is enabled.
             c.dns.cache.enabled = false;
             c.dns.cache.ttl_secs = 0;
         },
         "ok"},
        {"blank dashboard domain", [](Config& c) { c.dns.dashboard.domain = "\u3000"; },
         "dns.dashboard.domain must not be empty when enabled"},
        {"wildcard dashboard domain", [](Config& c) { c.dns.dashboard.domain = "*.tarnwick.local"; },
         "dns.dashboard.domain must not contain wildcards"},
        {"zero dashboard TTL", [](Config& c) { c.dns.dashboard.ttl_secs = 0; },
         "dns.dashboard.ttl_secs must be greater than 0 when enabled"},
        {"dashboard off checks none of its fields",
         [](Config& c) { c.dns.dashboard = {.enabled = false, .domain = "*", .ttl_secs = 0}; }, "ok"},
        {"blank Redis address", [](Config& c) { c.dns.cache.redis_addr = " "; },
         "dns.cache.redis_addr must not be empty when set"},
        {"malformed Redis address with the cache off",
         [](Config& c) {
             c.dns.cache.enabled = false;
             c.dns.cache.redis_addr = "nonsense";
         },
         "dns.cache.redis_addr=nonsense is not a valid socket address" + kSocket},
        {"Redis scheme without an address", [](Config& c) { c.dns.cache.redis_addr = "redis://"; },
         "dns.cache.redis_addr= is not a valid socket address" + kSocket},
        {"Redis address loses one trailing slash only",
         [](Config& c) { c.dns.cache.redis_addr = "redis://127.0.0.1:6379//"; },
         "dns.cache.redis_addr=127.0.0.1:6379/ is not a valid socket address" + kSocket},
        {"Redis address trimmed, scheme and slash dropped, passes",
         [](Config& c) { c.dns.cache.redis_addr = " redis://127.0.0.1:6379/ "; }, "ok"},
        {"Redis address with port 0 passes", [](Config& c) { c.dns.cache.redis_addr = "127.0.0.1:0"; }, "ok"},
        {"blank api.bind", [](Config& c) { c.api.bind = ""; }, "api.bind must not be empty"},
        {"api.bind without a port", [](Config& c) { c.api.bind = "[::1]"; },
         "api.bind=[::1] is not a valid socket address" + kSocket},
        {"api.bind with port 0", [](Config& c) { c.api.bind = "[::1]:0"; }, "api.bind must use a non-zero port"},
        {"sections before apps",
         [](Config& c) {
             // api.bind is checked before the apps, so the blank app name is not reported.
             c.api.bind = "x";
             c.apps[0].name = "";
         },
         "api.bind=x is not a valid socket address" + kSocket},
        {"third app with a blank name",
         [](Config& c) {
             // An em space trims to nothing, and the app number in the message counts from 1.
             c.apps = {app("a"), app("b"), app("\u2003")};
         },
         "app #3 has an empty name"},
        {"duplicate app name, same text only",
         [](Config& c) {
             // Duplicates are found by exact text, so a change of case or a leading space makes a
             // distinct name.
             c.apps = {app("web"), app("Web"), app(" web"), app("web")};
         },
         "duplicate app name: web"},
        {"app with a blank command", [](Config& c) { c.apps = {app("web", "\n")}; }, "app web has an empty command"},
        {"apps checked in list order",
         [](Config& c) {
             // Each app's checks finish before the next app's start, so the blank command is
             // reported instead of the duplicate name.
             c.apps = {app("a", ""), app("a")};
         },
         "app a has an empty command"},
        {"zero back-off, repeated upstreams and an invisible name pass",
         [](Config& c) {
             // A zero-width space is not trimmed as whitespace, so the name is accepted. A zero
             // back-off and repeated upstreams are also accepted.
             c.restart_backoff_secs = 0;
             c.dns.upstreams = {"1.1.1.1:53", "1.1.1.1:53"};
             c.apps[0].name = "\u200b";
         },
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh baseline for each case, because validation changes the config it checks.
        Config config = valid();
        c.change(config);
        EXPECT_EQ(outcome(config), c.expected);
    }
}

// Each app's slot is its list position plus one, up to the 250-app maximum.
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
    // Re-running gives the same slots, so slots never accumulate across runs.
    ASSERT_EQ(outcome(config), "ok");  // a second run gives the same slots
    EXPECT_EQ(config.apps.back().index, 250u);

    // After a swap the slot follows the position, not the name.
    std::swap(config.apps[0], config.apps[9]);
    ASSERT_EQ(outcome(config), "ok");
    EXPECT_EQ(config.apps[0].name, "app9");
    EXPECT_EQ(config.apps[0].index, 1u);
}

// Each app is numbered just before its own checks, so a failure at the second app leaves the third
// at 0.
TEST(ValidateTest, SlotsAreSetBeforeEachAppsChecks) {
    Config config = valid();
    config.apps = {app("a"), app("a"), app("c")};
    EXPECT_EQ(outcome(config), "duplicate app name: a");
    EXPECT_EQ(config.apps[0].index, 1u);
    EXPECT_EQ(config.apps[1].index, 2u);
    EXPECT_EQ(config.apps[2].index, 0u);
}

// Names may hold non-ASCII letters, even bytes that are not valid UTF-8. They are rejected when
// empty, longer than 15 bytes, "." or "..", or when they contain '/', ':', whitespace, quotes, a
// backslash, ASCII or C1 control characters, or Unicode spaces and line separators.
TEST(InterfaceNameTest, KernelAndNftSafeNames) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"eth0", true},
        {"br-lan.10", true},
        {"wg0@x", true},
        {"\u00e9th0", true},
        {"0123456789abcde", true},
        {"\xff\xfe", true},
        {"", false},
        {"0123456789abcdef", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a:b", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\"b", false},
        {"a\\b", false},
        {"a\x7f", false},
        {"a\x01", false},
        {std::string("a\0b", 3), false},
        {"a\u00a0b", false},
        {"a\u0085", false},
        {"a\u2028", false},
        {"a\u3000b", false},
        {"a\u009b", false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control characters and NUL, so the trace shows which name failed.
        SCOPED_TRACE(::testing::PrintToString(c.name));
        EXPECT_EQ(is_valid_interface_name(c.name), c.valid);
    }
}

}  // namespace
}  // namespace tarnwick::config
