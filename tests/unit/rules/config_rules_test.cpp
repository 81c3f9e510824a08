/*
 * Tests the rules store's two transfers between app configurations and stored rule text.
 * hydrate_apps returns copies of the apps whose domain, IP, CIDR and port lists are replaced by
 * the stored rules parsed back. migrate_from_yaml moves those lists out of a configuration into
 * the store and empties them. Each test opens a fresh store file in its own temporary directory.
 * The expectations show the stored text: sorted as text, CIDR host bits cleared, domains
 * lowercased and paired with a wildcard, "all" ports written as "any".
 */
#include <gtest/gtest.h>

#include "rules_test_support.hpp"

namespace tarnwick::rules {
namespace {

using Texts = std::vector<std::string>;
using config::IpCidr;
using config::NamespaceConfig;
using config::PortRule;

// dir_ is declared before store_, so members are built in that order and the directory exists when
// the store file is opened in it.
class ConfigRulesTest : public ::testing::Test {
protected:
    TempDir dir_;
    RulesStore store_ = RulesStore::open(dir_ / "rules.sqlite3");

    // A minimal app with the given name and slot index and empty rule lists.
    static NamespaceConfig app(std::string name, std::uint16_t slot) {
        return {.name = std::move(name), .command = "/bin/true", .args = {"-x"}, .index = slot};
    }
};

TEST_F(ConfigRulesTest, HydrateFillsCopiesInConfigurationOrderFromStoredText) {
    store_.add_rules("b", RuleKind::Ips, {"10.0.0.2", "10.0.0.10", "::1"});
    store_.add_rules("b", RuleKind::Domains, {"a.com"});
    store_.add_rules("b", RuleKind::Cidrs, {"10.1.2.3/8"});
    store_.add_rules("b", RuleKind::Ports, {"udp/53", "tcp/443-444"});
    store_.add_rules("a", RuleKind::Ports, {"any/1"});

    // The stale lists must be replaced by the stored ones, while other fields such as the restart
    // policy must come through unchanged.
    NamespaceConfig stale = app("b", 2);
    stale.domains = {"old.com"};
    stale.ips = {IpAddress::from_str("192.0.2.1")};
    stale.restart = config::RestartPolicy::Never;
    const std::vector<NamespaceConfig> apps{app("a", 1), stale, app("c", 3)};

    // Results follow the input order, not the order the rules were stored.
    const auto hydrated = store_.hydrate_apps(apps);
    ASSERT_EQ(hydrated.size(), 3U);
    EXPECT_EQ(hydrated[0].name, "a");
    EXPECT_EQ(hydrated[0].ports, std::vector<PortRule>{PortRule::from_str("any/1")});
    EXPECT_TRUE(hydrated[0].domains.empty());

    NamespaceConfig expected = stale;
    expected.domains = {"*.a.com", "a.com"};
    expected.ips = {IpAddress::from_str("10.0.0.10"), IpAddress::from_str("10.0.0.2"), IpAddress::from_str("::1")};
    expected.cidrs = {IpCidr::from_str("10.0.0.0/8")};
    expected.ports = {PortRule::from_str("tcp/443-444"), PortRule::from_str("udp/53")};
    EXPECT_EQ(hydrated[1], expected);
    // App "c" has no stored rules, so it comes back equal to its input.
    EXPECT_EQ(hydrated[2], app("c", 3));
    // hydrate_apps works on copies, so the caller's vector keeps its stale lists.
    EXPECT_EQ(apps[1].domains, Texts{"old.com"});  // the input stays as it was
    EXPECT_TRUE(store_.hydrate_apps({}).empty());
}

// Each case has its own directory, so no bad row from an earlier case is still stored. App "ok"
// comes first and hydrates fine; the error names only app x.
TEST_F(ConfigRulesTest, HydrateNamesTheAppWhoseStoredRuleDoesNotParse) {
    struct Case {
        RuleKind kind;
        std::string stored;
        std::string error;
    };
    const Case cases[] = {
        {RuleKind::Ips, "10.0.0.01", "cannot parse stored IP rules for app=x: invalid IP address syntax"},
        {RuleKind::Cidrs, "10.0.0.0/40",
         "cannot parse stored CIDR rules for app=x: IPv4 CIDR prefix must be <= 32: 10.0.0.0/40"},
        {RuleKind::Ports, "icmp/1",
         "cannot parse stored port rules for app=x: port rule protocol must be tcp, udp or any: icmp/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        TempDir dir;
        const auto db = dir / "rules.sqlite3";
        const auto store = RulesStore::open(db);
        {
            // The raw connection writes past the store's own checks, so text it would refuse can
            // be stored. The scope closes it before hydrating.
            RawDb raw(db);
            raw.exec("INSERT INTO app_rules(app, kind, value) VALUES ('x', '" + std::string(c.kind.as_str()) + "', '" +
                     c.stored + "')");
        }
        EXPECT_EQ(error_text([&] { store.hydrate_apps({app("ok", 1), app("x", 2)}); }), c.error);
    }
}

// A second migration finds nothing to move and returns false, leaving the configuration as it was.
// A configuration without apps also returns false.
TEST_F(ConfigRulesTest, MigrateMovesAndEmptiesOnlyTheAppLists) {
    config::Config config;
    config.apps = {app("a", 1), app("b", 2)};
    config.apps[1].ports = {PortRule::from_str("tcp/80"), PortRule::from_str("all/53")};
    config.whitelist.domains = {"keep.com"};
    store_.add_rules("b", RuleKind::Ports, {"tcp/80"});

    EXPECT_TRUE(store_.migrate_from_yaml(config));
    EXPECT_TRUE(config.apps[1].ports.empty());
    EXPECT_EQ(config.whitelist.domains, Texts{"keep.com"});
    // "tcp/80" was stored already and also migrated, yet it is listed once; "all/53" is stored as
    // "any/53".
    EXPECT_EQ(store_.list_values("b", RuleKind::Ports), (Texts{"any/53", "tcp/80"}));
    EXPECT_TRUE(store_.list_values("a", RuleKind::Ports).empty());

    const config::Config before = config;
    EXPECT_FALSE(store_.migrate_from_yaml(config));
    EXPECT_EQ(config, before);
    config::Config no_apps;
    EXPECT_FALSE(store_.migrate_from_yaml(no_apps));
}

// The migration stops at the first value the store refuses. Lists moved before it stay moved and
// stored, namely all of a's and b's domains, IPs and CIDRs. The refused port list stays in the
// configuration with nothing of it stored, and app c is left untouched.
TEST_F(ConfigRulesTest, MigrateTurnsEachKindIntoItsTextAndStopsAtTheFirstFailure) {
    config::Config config;
    config.apps = {app("a", 1), app("b", 2), app("c", 3)};
    config.apps[0].domains = {"Example.com"};
    config.apps[0].ips = {IpAddress::from_str("2001:db8::1")};
    config.apps[0].cidrs = {IpCidr::from_str("10.1.0.0/16")};
    config.apps[1].domains = {"ok.com"};
    config.apps[1].ips = {IpAddress::from_str("10.0.0.1")};
    // A value the configuration model can hold but the rules store refuses: a port range with 0.
    config.apps[1].ports = {PortRule{.start = 0, .end = 5, .proto = config::PortProtocol::Tcp}};
    config.apps[1].cidrs = {IpCidr::from_str("10.0.0.0/8")};
    config.apps[2].domains = {"c.com"};

    EXPECT_EQ(error_text([&] { store_.migrate_from_yaml(config); }), "port rule cannot use port 0: tcp/0-5");
    EXPECT_TRUE(config.apps[0].domains.empty());
    EXPECT_TRUE(config.apps[0].ips.empty());
    EXPECT_TRUE(config.apps[0].cidrs.empty());
    EXPECT_TRUE(config.apps[1].domains.empty());
    EXPECT_TRUE(config.apps[1].ips.empty());
    EXPECT_TRUE(config.apps[1].cidrs.empty());
    // The refused list is kept whole, one range, for a later retry.
    EXPECT_EQ(config.apps[1].ports.size(), 1U);
    EXPECT_EQ(store_.list_values("a", RuleKind::Domains), (Texts{"*.example.com", "example.com"}));
    EXPECT_EQ(store_.list_values("a", RuleKind::Ips), Texts{"2001:db8::1"});
    EXPECT_EQ(store_.list_values("a", RuleKind::Cidrs), Texts{"10.1.0.0/16"});
    EXPECT_EQ(store_.list_values("b", RuleKind::Cidrs), Texts{"10.0.0.0/8"});
    EXPECT_TRUE(store_.list_values("b", RuleKind::Ports).empty());
    EXPECT_EQ(config.apps[2].domains, Texts{"c.com"});
    EXPECT_TRUE(store_.list_values("c", RuleKind::Domains).empty());
}

}  // namespace
}  // namespace tarnwick::rules
