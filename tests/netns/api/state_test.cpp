// The API state against a real rules database and a real mark table in the test's namespace.
#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

#include "api/error.hpp"
#include "api/state.hpp"
#include "api_state_fixture.hpp"
#include "netns/dns/mark_table_watch.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"

namespace tarnwick::api::testing {
namespace {

constexpr std::string_view kTable = "tarnwick_api_test";

std::string mark_table() {
    return tarnwick::testing::run_program("/usr/sbin/nft", {"nft", "list", "table", "inet", std::string(kTable)}).out;
}

// A stored value that no addition would let in.
void store_raw_rule(const std::filesystem::path& db, const std::string& app, const std::string& kind,
                    const std::string& value) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    const std::string sql =
        "INSERT INTO app_rules(app, kind, value) VALUES ('" + app + "', '" + kind + "', '" + value + "')";
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

class ApiStateTest : public ::testing::Test {
protected:
    Runtime runtime{2};

    template <typename T>
    T run(Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    // The ApiError a call ends with, as "status message" ("ok" when it succeeds).
    template <typename T>
    std::string outcome(Task<T> task) {
        try {
            run(std::move(task));
            return "ok";
        } catch (const ApiError& e) {
            return std::to_string(e.status()) + " " + e.chain().inline_text();
        }
    }
};

TEST_F(ApiStateTest, EnsureAppExistsComparesNamesExactly) {
    StateFixture fixture(runtime, config_with_apps({"app", "b"}));
    const auto& state = fixture.state();
    EXPECT_EQ(outcome(state.ensure_app_exists("app")), "ok");
    EXPECT_EQ(outcome(state.ensure_app_exists("b")), "ok");
    EXPECT_EQ(outcome(state.ensure_app_exists("App")), "404 app not found: App");
    EXPECT_EQ(outcome(state.ensure_app_exists("app ")), "404 app not found: app ");
    // The store is what counts: an app stored later passes, with no handle in the process map.
    run([&]() -> Task<void> {
        auto store = co_await state.config();
        store->config.apps.push_back(config::NamespaceConfig{.name = "late", .command = "/bin/true"});
    }());
    EXPECT_EQ(outcome(state.ensure_app_exists("late")), "ok");
    EXPECT_FALSE(state.processes().contains("late"));
}

TEST_F(ApiStateTest, HydrationFillsCopiesFromTheStore) {
    auto config = config_with_apps({"a", "b"});
    config.whitelist.domains = {"ok.example"};
    StateFixture fixture(runtime, config);
    fixture.rules().add_rules("a", rules::RuleKind::Ips, {"10.0.0.2", "10.0.0.10"});
    fixture.rules().add_rules("b", rules::RuleKind::Ports, {"tcp/443"});
    const auto hydrated = run(fixture.state().hydrated_apps_and_whitelist());
    ASSERT_EQ(hydrated.apps.size(), 2u);
    EXPECT_EQ(hydrated.apps[0].name, "a");
    EXPECT_EQ(hydrated.apps[0].index, 1);
    EXPECT_EQ(hydrated.apps[0].ips, (std::vector{IpAddress::from_str("10.0.0.10"), IpAddress::from_str("10.0.0.2")}));
    EXPECT_EQ(hydrated.apps[1].ports.size(), 1u);
    EXPECT_EQ(hydrated.whitelist.domains, std::vector<std::string>{"ok.example"});
    // The stored configuration keeps no rules.
    run([&]() -> Task<void> {
        const auto store = co_await fixture.state().config();
        EXPECT_TRUE(store->config.apps[0].ips.empty());
    }());
}

TEST_F(ApiStateTest, AStoredRuleThatDoesNotParseIsAnInternalError) {
    StateFixture fixture(runtime, config_with_apps({"a"}));
    store_raw_rule(fixture.dir() / "rules.db", "a", "ips", "bogus");
    EXPECT_EQ(outcome(fixture.state().hydrated_apps_and_whitelist()),
              "500 cannot parse stored IP rules for app=a: invalid IP address syntax");
    EXPECT_EQ(outcome(fixture.state().reload_routes()),
              "500 cannot parse stored IP rules for app=a: invalid IP address syntax");
}

TEST_F(ApiStateTest, ReloadWritesTheMarkTableEvenWithoutRules) {
    StateFixture fixture(runtime, config_with_apps({"a", "b"}), std::string(kTable));
    EXPECT_EQ(run(fixture.state().reload_routes()).route_sets, 2u);
    EXPECT_NE(mark_table().find("dst4_2"), std::string::npos);

    fixture.rules().add_rules("b", rules::RuleKind::Ips, {"192.0.2.7"});
    EXPECT_EQ(run(fixture.state().reload_routes()).route_sets, 2u);
    EXPECT_NE(mark_table().find("192.0.2.7"), std::string::npos);
}

TEST_F(ApiStateTest, FailedReloadCarriesItsContext) {
    StateFixture fixture(runtime, config_with_apps({"a"}), "no such table");
    tarnwick::testing::LogCapture log;
    const auto result = outcome(fixture.state().reload_routes());
    EXPECT_TRUE(result.starts_with("500 cannot reload nft routes: cannot reload nft routing rules: ")) << result;
}

TEST_F(ApiStateTest, OverlappingReloadsWriteTheNewestRulesLast) {
    const dns::testing::NftWatch watch;
    tarnwick::testing::LogCapture log;
    StateFixture fixture(runtime, config_with_apps({"a"}), std::string(kTable));
    const auto& state = fixture.state();

    // Pin the first reload in the middle of its write: it has read the rules, holds the writer
    // lock, and its nft run waits.
    const int before = watch.runs();
    watch.hold();
    auto first = std::async(std::launch::async, [&] { return run(state.reload_routes()); });
    watch.wait_started(before + 1);

    // The second reload starts and either waits for the first or (were there no reload lock) reads
    // the rules at once; then a change is stored while the first is still writing. The reload that
    // writes last must carry it.
    auto second = std::async(std::launch::async, [&] { return run(state.reload_routes()); });
    const auto count = [&](std::string_view message) {
        const auto records = log.records();
        return std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
    };
    while (count("route reload waits for the reload in progress") == 0 &&
           count("route reload read the rules of 1 apps") < 2) {
        std::this_thread::yield();
    }
    fixture.rules().add_rules("a", rules::RuleKind::Ips, {"198.51.100.9"});
    watch.release();
    EXPECT_EQ(first.get().route_sets, 1u);
    EXPECT_EQ(second.get().route_sets, 1u);
    EXPECT_NE(mark_table().find("198.51.100.9"), std::string::npos) << mark_table();
}

}  // namespace
}  // namespace tarnwick::api::testing
