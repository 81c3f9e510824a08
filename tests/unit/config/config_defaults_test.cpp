// Every default of the data model, and the minimal file that relies on them.
#include <gtest/gtest.h>

#include "decode_outcome.hpp"

namespace tarnwick::config {
namespace {

using testing::decode;
using testing::Format;

// Pins every default of the data model. The defaults are read both from default-constructed
// structs and from the free `default_*` functions, and the two must agree. The encode tests spell
// these values out in their expected text.
TEST(ConfigDefaultsTest, EveryKeyHasItsDefault) {
    const Config config;
    EXPECT_TRUE(config.apps.empty());
    // The backoff defaults to 2 seconds.
    EXPECT_EQ(config.restart_backoff_secs, 2u);

    EXPECT_FALSE(config.gateway.enabled);
    EXPECT_TRUE(config.gateway.lan_ifaces.empty());
    EXPECT_FALSE(config.gateway.wan_iface);

    EXPECT_TRUE(config.whitelist.domains.empty());
    EXPECT_TRUE(config.whitelist.ips.empty());
    EXPECT_TRUE(config.whitelist.cidrs.empty());
    EXPECT_TRUE(config.whitelist.ports.empty());

    EXPECT_EQ(config.dns.bind, "0.0.0.0:53");
    EXPECT_EQ(config.dns.upstreams, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
    EXPECT_EQ(config.dns.request_timeout_ms, 3000u);
    EXPECT_TRUE(config.dns.cache.enabled);
    EXPECT_EQ(config.dns.cache.ttl_secs, 300u);
    EXPECT_FALSE(config.dns.cache.redis_addr);
    EXPECT_TRUE(config.dns.dashboard.enabled);
    // Only the suffix is pinned here. The encode test shows the full default domain.
    EXPECT_TRUE(config.dns.dashboard.domain.ends_with(".local"));
    EXPECT_FALSE(config.dns.dashboard.addr);
    EXPECT_EQ(config.dns.dashboard.ttl_secs, 60u);

    EXPECT_EQ(config.api.bind, "0.0.0.0:8080");

    // Each `default_*` function must return the same value the member initialiser uses, so a
    // change has to be made in both places.
    EXPECT_EQ(default_dns_bind(), "0.0.0.0:53");
    EXPECT_EQ(default_dns_upstreams(), config.dns.upstreams);
    EXPECT_EQ(default_dns_dashboard_domain(), config.dns.dashboard.domain);
    EXPECT_EQ(default_api_bind(), "0.0.0.0:8080");

    const NamespaceConfig app;
    EXPECT_TRUE(app.args.empty() && app.domains.empty() && app.ips.empty() && app.cidrs.empty() && app.ports.empty());
    // A new app restarts by default, unlike `never`, which must be asked for.
    EXPECT_EQ(app.restart, RestartPolicy::Always);
    EXPECT_EQ(app.index, 0u);
}

// `name` and `command` are the only required keys of an app. Every other key falls back to its
// default in both formats, including the array form, where trailing defaulted values are left out.
TEST(ConfigDefaultsTest, OneAppWithNameAndCommandReadsWithEveryOtherDefault) {
    Config expected;
    // The designated initialiser leaves every other field at its default, so the expected tree
    // matches a two-key file.
    expected.apps.push_back(NamespaceConfig{.name = "web", .command = "/usr/bin/web"});
    const struct {
        Format format;
        std::string text;
    } cases[] = {
        {Format::Yaml, "apps:\n  - name: web\n    command: /usr/bin/web\n"},
        {Format::Yaml, "apps: [{name: web, command: /usr/bin/web}]"},
        {Format::Json, R"({"apps": [{"name": "web", "command": "/usr/bin/web"}]})"},
        {Format::Json, R"({"apps": [["web", "/usr/bin/web"]]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode(c.format, c.text), expected);
    }
}

// Ten ways of saying "nothing" all read as `Config{}`: an empty YAML document, a top-level YAML
// null, null sections, empty maps, and in JSON a bare `[]` or `[]` per section. An empty array is
// the array form with every value left at its default.
TEST(ConfigDefaultsTest, AbsentAndEmptySectionsReadAsTheirDefaults) {
    const struct {
        Format format;
        std::string text;
    } cases[] = {
        {Format::Yaml, "---\n"},
        {Format::Yaml, "~\n"},
        {Format::Yaml, "gateway:\nwhitelist:\ndns:\napi:\n"},
        {Format::Yaml, "gateway: {}\nwhitelist: {}\ndns: {cache: {}, dashboard: {}}\napi: {}\n"},
        {Format::Yaml, "dns:\n  cache:\n  dashboard:\n"},
        {Format::Yaml, "dns: ~\n"},
        {Format::Json, "{}"},
        {Format::Json, "[]"},
        {Format::Json, R"({"gateway": {}, "whitelist": {}, "dns": {"cache": {}, "dashboard": {}}, "api": {}})"},
        {Format::Json, R"({"gateway": [], "whitelist": [], "dns": [], "api": []})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // `Config{}` must compare equal to each result, so the defaults above are also what an
        // absent section produces.
        EXPECT_EQ(decode(c.format, c.text), Config{});
    }
}

}  // namespace
}  // namespace tarnwick::config
