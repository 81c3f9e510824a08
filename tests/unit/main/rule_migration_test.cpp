// Rule lists move out of the configuration file into a real SQLite database, once.
#include <filesystem>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "config/config.hpp"
#include "main/rule_migration.hpp"
#include "rules/rules_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/rules/rules_test_support.hpp"

namespace tarnwick::daemon {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A top-level whitelist, which the migration must leave in the file.
const std::string kWhitelist =
    "whitelist:\n  domains: [keep.example]\n  ips: [192.0.2.9]\n  cidrs: [198.51.100.0/24]\n  ports: [tcp/22]\n";

class RuleMigrationTest : public ::testing::Test {
protected:
    // Loads the file as start-up does and runs the migration over it.
    config::Config migrate(const std::string& yaml) {
        // Replaces the whole content of the file before loading it.
        write_file(config_path_, yaml);
        return migrate_again();
    }
    // As the next start does, over the file as it is.
    config::Config migrate_again() {
        // The same config object is handed to the migration and then returned. The first test
        // expects it to equal what is re-read from the rewritten file.
        auto config = config::Config::load_from_file(config_path_);
        migrate_yaml_rules(store_, config, db_path_, config_path_);
        return config;
    }
    std::vector<std::string> stored(const std::string& app, rules::RuleKind kind) const {
        return store_.list_values(app, kind);
    }
    // Counts only records with the exact migration message naming both paths, and checks that each
    // one is Info on tarnwick_core.
    std::size_t migration_records() const {
        std::size_t count = 0;
        for (const auto& record : log_.records()) {
            if (record.message == "legacy yaml rules migrated to sqlite db=" + db_path_.string() +
                                      " and removed from " + config_path_.string()) {
                EXPECT_EQ(record.level, log::Level::Info);
                EXPECT_EQ(record.target, "tarnwick_core");
                ++count;
            }
        }
        return count;
    }

    TempDir dir_;
    // Both paths lie in the canonical form of one temporary directory. dir_ is declared first so
    // that it exists when these are initialised.
    std::filesystem::path config_path_ = std::filesystem::canonical(dir_.path()) / "apps.yaml";
    std::filesystem::path db_path_ = std::filesystem::canonical(dir_.path()) / "apps.sqlite3";
    // Opened at construction, before any test writes the file, so the migration writes into this
    // store.
    rules::RulesStore store_ = rules::RulesStore::open(db_path_);
    LogCapture log_;
};

TEST_F(RuleMigrationTest, MovesEveryAppsListsOnceAndKeepsTheWhitelist) {
    const auto config = migrate(
        "apps:\n"
        "  - name: web\n    command: /bin/true\n    domains: [Example.COM., '*.b.org']\n"
        "    ips: ['2001:db8::0:1', 10.0.0.1]\n    cidrs: [10.1.2.3/8]\n    ports: [TCP:80, all/1000-2000]\n"
        "  - name: mail\n    command: /bin/true\n    ports: [udp/53]\n"
        "  - name: idle\n    command: /bin/true\n" +
        kWhitelist);

    EXPECT_EQ(stored("web", rules::RuleKind::Domains),
              (std::vector<std::string>{"*.b.org", "*.example.com", "b.org", "example.com"}));
    EXPECT_EQ(stored("web", rules::RuleKind::Ips), (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
    EXPECT_EQ(stored("web", rules::RuleKind::Cidrs), (std::vector<std::string>{"10.0.0.0/8"}));
    EXPECT_EQ(stored("web", rules::RuleKind::Ports), (std::vector<std::string>{"any/1000-2000", "tcp/80"}));
    EXPECT_EQ(stored("mail", rules::RuleKind::Ports), (std::vector<std::string>{"udp/53"}));
    EXPECT_EQ(migration_records(), 1u);

    // The file keeps every app and the whitelist; the apps' lists are there, empty.
    const auto reread = config::Config::load_from_file(config_path_);
    EXPECT_EQ(reread, config);
    ASSERT_EQ(reread.apps.size(), 3u);
    for (const auto& app : reread.apps) {
        EXPECT_TRUE(app.domains.empty() && app.ips.empty() && app.cidrs.empty() && app.ports.empty()) << app.name;
    }
    EXPECT_EQ(reread.whitelist.domains, (std::vector<std::string>{"keep.example"}));
    EXPECT_EQ(reread.whitelist.ports.size(), 1u);
    const std::string text = read_file(config_path_);
    // Emptied lists are written out as [] rather than dropped.
    EXPECT_NE(text.find("    domains: []\n"), std::string::npos) << text;

    // A second start finds nothing to move: no record, the file untouched.
    log_.clear();
    const auto rewritten = read_file(config_path_);
    // The write time shows that the file was not rewritten at all, not merely rewritten with the
    // same bytes.
    const auto mtime = std::filesystem::last_write_time(config_path_);
    migrate_again();
    EXPECT_EQ(migration_records(), 0u);
    EXPECT_EQ(read_file(config_path_), rewritten);
    EXPECT_EQ(std::filesystem::last_write_time(config_path_), mtime);
    EXPECT_EQ(stored("web", rules::RuleKind::Domains).size(), 4u);
}

// No app has lists, so the file is not rewritten and its comment survives byte for byte.
TEST_F(RuleMigrationTest, NothingToMoveLeavesTheFileAsWritten) {
    const std::string yaml =
        "# hand-written, with a comment\napps:\n  - name: web\n    command: /bin/true\n" + kWhitelist;
    migrate(yaml);
    EXPECT_EQ(read_file(config_path_), yaml);
    EXPECT_EQ(migration_records(), 0u);
}

// The rows for web are stored before the trigger aborts the insert for mail, and they stay. The
// failure is thrown as an Error carrying the database's message, and both the file and the log are
// left untouched.
TEST_F(RuleMigrationTest, AFailureKeepsWhatWasStoredAndDoesNotRewriteTheFile) {
    // The database itself refuses the second app's rules.
    rules::RawDb(db_path_).exec(
        "CREATE TRIGGER refuse_mail BEFORE INSERT ON app_rules WHEN NEW.app = 'mail' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    const std::string yaml =
        "apps:\n"
        "  - name: web\n    command: /bin/true\n    domains: [a.example]\n"
        "  - name: mail\n    command: /bin/true\n    ports: [udp/25]\n";
    // FAIL runs only if migrate returns; the catch is the expected path.
    try {
        migrate(yaml);
        FAIL() << "the refused insert went unnoticed";
    } catch (const Error& error) {
        EXPECT_NE(error.inline_text().find("refused by the test"), std::string::npos) << error.inline_text();
    }
    EXPECT_EQ(stored("web", rules::RuleKind::Domains), (std::vector<std::string>{"*.a.example", "a.example"}));
    EXPECT_TRUE(stored("mail", rules::RuleKind::Ports).empty());
    EXPECT_EQ(read_file(config_path_), yaml);
    EXPECT_EQ(migration_records(), 0u);
}

}  // namespace
}  // namespace tarnwick::daemon
