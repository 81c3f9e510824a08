/*
 * Tests opening the rules database: the exact SQL of the schema and migration batches, creating
 * directories and the schema in WAL mode, keeping a current schema, migrating a table without the
 * id column, and refusing paths or files it cannot use. On-disk results are read through RawDb and
 * compared with the text SQLite keeps in sqlite_master, which is why kTableSql carries the batch's
 * own indentation. The last tests show that copies of a store share one connection, and that an
 * exception other than Error thrown while the lock is held makes each later call fail with one
 * poisoned message.
 */
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rules/sql_text.hpp"
#include "rules/sqlite.hpp"
#include "rules_test_support.hpp"

namespace tarnwick::rules {

namespace {

// A batch text laid out as lines: a line break first, then each line with its indent and a line
// break, then a last line of twelve blanks.
std::string batch_text(std::initializer_list<std::pair<int, std::string_view>> lines) {
    // With lines indented 12, the text is '\n', then each line as 12 blanks, the line and '\n',
    // and finally 12 blanks with no line break after them.
    std::string out = "\n";
    for (const auto& [indent, text] : lines) {
        out += std::string(static_cast<std::size_t>(indent), ' ');
        out += text;
        out += '\n';
    }
    return out + std::string(12, ' ');
}

// The CREATE TABLE text as SQLite keeps it in sqlite_master after kSchemaBatch has run. 'IF NOT
// EXISTS' and the semicolon are gone, but the inner lines keep their 16-blank indent and the
// closing parenthesis its 12.
constexpr std::string_view kTableSql =
    "CREATE TABLE app_rules (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                app TEXT NOT NULL,\n"
    "                kind TEXT NOT NULL,\n"
    "                value TEXT NOT NULL,\n"
    "                created_at INTEGER NOT NULL DEFAULT (unixepoch()),\n"
    "                UNIQUE (app, kind, value)\n"
    "            )";

TEST(RulesSqlTextTest, BatchesAndPageStatementsHaveTheirExactText) {
    // The lengths fail first, with a short message, when a batch text changes.
    EXPECT_EQ(sql::kSchemaBatch.size(), 608U);
    EXPECT_EQ(sql::kRowIdMigrationBatch.size(), 766U);
    EXPECT_EQ(sql::kSchemaBatch,
              batch_text({{12, "PRAGMA journal_mode = WAL;"},
                          {12, "PRAGMA synchronous = NORMAL;"},
                          {12, "CREATE TABLE IF NOT EXISTS app_rules ("},
                          {16, "id INTEGER PRIMARY KEY AUTOINCREMENT,"},
                          {16, "app TEXT NOT NULL,"},
                          {16, "kind TEXT NOT NULL,"},
                          {16, "value TEXT NOT NULL,"},
                          {16, "created_at INTEGER NOT NULL DEFAULT (unixepoch()),"},
                          {16, "UNIQUE (app, kind, value)"},
                          {12, ");"},
                          {12, "CREATE INDEX IF NOT EXISTS idx_app_rules_app_kind ON app_rules(app, kind);"},
                          {12, "CREATE INDEX IF NOT EXISTS idx_app_rules_kind_value ON app_rules(kind, value);"}}));
    // The old table is renamed aside and the current one created. The four data columns are copied
    // with INSERT OR IGNORE, so a repeated app, kind and value keeps only its first row. Then the
    // old table is dropped and the indexes are made.
    EXPECT_EQ(sql::kRowIdMigrationBatch,
              batch_text({{12, "ALTER TABLE app_rules RENAME TO app_rules_legacy;"},
                          {12, "CREATE TABLE app_rules ("},
                          {16, "id INTEGER PRIMARY KEY AUTOINCREMENT,"},
                          {16, "app TEXT NOT NULL,"},
                          {16, "kind TEXT NOT NULL,"},
                          {16, "value TEXT NOT NULL,"},
                          {16, "created_at INTEGER NOT NULL DEFAULT (unixepoch()),"},
                          {16, "UNIQUE (app, kind, value)"},
                          {12, ");"},
                          {12, "INSERT OR IGNORE INTO app_rules(app, kind, value, created_at)"},
                          {16, "SELECT app, kind, value, created_at FROM app_rules_legacy;"},
                          {12, "DROP TABLE app_rules_legacy;"},
                          {12, "CREATE INDEX IF NOT EXISTS idx_app_rules_app_kind ON app_rules(app, kind);"},
                          {12, "CREATE INDEX IF NOT EXISTS idx_app_rules_kind_value ON app_rules(kind, value);"}}));
    // Only the lengths of the two page statements are pinned.
    EXPECT_EQ(sql::kPage.size(), 136U);
    EXPECT_EQ(sql::kSearchPage.size(), 161U);
}

// Rows come back with columns joined by '|' and rows by line breaks, sorted by name, leaving out
// SQLite's internal objects.
std::string schema_of(const std::filesystem::path& db) {
    RawDb raw(db);
    return raw.query(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
}

// The schema after any successful open: the table and its two indexes, in name order.
std::string expected_schema() {
    return fmt::format(
        "table|app_rules|app_rules|{}\n"
        "index|idx_app_rules_app_kind|app_rules|CREATE INDEX idx_app_rules_app_kind ON app_rules(app, kind)\n"
        "index|idx_app_rules_kind_value|app_rules|CREATE INDEX idx_app_rules_kind_value ON app_rules(kind, value)",
        kTableSql);
}

TEST(RulesStoreOpenTest, CreatesDirectoriesDatabaseAndSchemaInWalMode) {
    TempDir dir;
    const auto db = dir / "a/b/rules.sqlite3";
    {
        // The WAL file is checked while the store is still open, since it is tied to a live
        // connection.
        const auto store = RulesStore::open(db);
        EXPECT_TRUE(std::filesystem::exists(dir / "a/b/rules.sqlite3-wal"));
    }
    // Both missing parent directories were made.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
    EXPECT_EQ(schema_of(db), expected_schema());
    RawDb raw(db);
    EXPECT_EQ(raw.query("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.query("SELECT count(*) FROM app_rules"), "0");
}

TEST(RulesStoreOpenTest, NewDirectoriesFollowTheUmask) {
    TempDir dir;
    // The umask is changed only around the open and restored before the checks. 0750 is 0777 with
    // the 027 bits removed.
    const mode_t old_mask = ::umask(027);
    RulesStore::open(dir / "made/rules.sqlite3");
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750U);
}

// A table already in the current form keeps its row, id and timestamp. Only the two indexes are
// added, and the journal mode becomes WAL.
TEST(RulesStoreOpenTest, CurrentSchemaIsKeptAndMissingIndexAdded) {
    TempDir dir;
    const auto db = dir / "rules.sqlite3";
    {
        RawDb raw(db);
        raw.exec(std::string(kTableSql) + ";");
        raw.exec("INSERT INTO app_rules(id, app, kind, value, created_at) VALUES (7, 'x', 'ips', '10.0.0.1', 42)");
    }
    const auto store = RulesStore::open(db);
    EXPECT_EQ(schema_of(db), expected_schema());
    RawDb raw(db);
    EXPECT_EQ(raw.query("SELECT id, app, kind, value, created_at FROM app_rules"), "7|x|ips|10.0.0.1|42");
    EXPECT_EQ(raw.query("PRAGMA journal_mode"), "wal");
}

// A table with a column named ID counts as lacking row ids and is rebuilt. The note column and the
// ID values are not carried over.
TEST(RulesStoreOpenTest, MigratesATableWithoutRowIds) {
    TempDir dir;
    const auto db = dir / "rules.sqlite3";
    {
        RawDb raw(db);
        // An "ID" column is not the "id" column: the name test is case-sensitive.
        raw.exec(
            "CREATE TABLE app_rules (ID TEXT, app TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL,"
            " created_at INTEGER NOT NULL DEFAULT (unixepoch()), note TEXT)");
        raw.exec(
            "INSERT INTO app_rules(app, kind, value, created_at) VALUES"
            " ('x', 'domains', 'b.com', 100), ('x', 'domains', 'a.com', 200), ('x', 'domains', 'b.com', 300),"
            " ('y', 'ips', '10.0.0.1', 400), ('x', 'ips', '10.0.0.1', 500)");
    }
    const auto store = RulesStore::open(db);
    EXPECT_EQ(schema_of(db), expected_schema());
    RawDb raw(db);
    // Fresh ids in the old table's order; the later duplicate of b.com is dropped with its time, but
    // like any ignored insert under AUTOINCREMENT it uses up an id.
    EXPECT_EQ(raw.query("SELECT id, app, kind, value, created_at FROM app_rules ORDER BY id"),
              "1|x|domains|b.com|100\n2|x|domains|a.com|200\n4|y|ips|10.0.0.1|400\n5|x|ips|10.0.0.1|500");
    EXPECT_EQ(raw.query("SELECT count(*) FROM sqlite_master WHERE name = 'app_rules_legacy'"), "0");

    const auto page = store.list_page("x", RuleKind::Domains, 0, 10, std::nullopt);
    // Listing sorts by value, so a.com (id 2) gets index 0, ahead of b.com (id 1).
    EXPECT_EQ(page.items, (std::vector<RuleListItem>{{2, 0, "a.com"}, {1, 1, "b.com"}}));
    // The next id is 6, one past the highest, because AUTOINCREMENT does not hand out an id twice.
    EXPECT_EQ(store.add_rules("x", RuleKind::Ips, {"10.0.0.2"}).rows.at(0).id, 6);
}

// A migration that fails partway leaves nothing behind. The table keeps its old name, columns and
// rows, so the next open tries again.
TEST(RulesStoreOpenTest, FailedMigrationLeavesTheOldTableForTheNextStart) {
    TempDir dir;
    const auto db = dir / "rules.sqlite3";
    {
        RawDb raw(db);
        // Reading created_at of the second row fails, after the rename and the first copied row.
        raw.exec("CREATE TABLE app_rules (app TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, stamp INTEGER)");
        raw.exec(
            "INSERT INTO app_rules(app, kind, value, stamp) VALUES ('x', 'domains', 'a.com', 100),"
            " ('x', 'domains', 'b.com', -9223372036854775808)");
        // created_at is a generated column computing abs(stamp), which overflows for the smallest
        // 64-bit integer.
        raw.exec("ALTER TABLE app_rules ADD COLUMN created_at INTEGER AS (abs(stamp))");
    }
    // SQLite's error is wrapped with the migration context.
    EXPECT_EQ(error_text([&] { RulesStore::open(db); }),
              "cannot migrate rules sqlite schema to row ids: integer overflow");
    {
        RawDb raw(db);
        EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), "app_rules");
        EXPECT_EQ(raw.query("SELECT app, kind, value, stamp FROM app_rules ORDER BY rowid"),
                  "x|domains|a.com|100\nx|domains|b.com|-9223372036854775808");
        // With a valid second stamp, the next open can finish the migration.
        raw.exec("UPDATE app_rules SET stamp = 200 WHERE value = 'b.com'");
    }
    const auto store = RulesStore::open(db);
    EXPECT_EQ(schema_of(db), expected_schema());
    RawDb raw(db);
    // Ids start at 1, so the failed attempt used up none.
    EXPECT_EQ(raw.query("SELECT id, app, kind, value, created_at FROM app_rules ORDER BY id"),
              "1|x|domains|a.com|100\n2|x|domains|b.com|200");
}

// Open refuses a file that is not a database, a parent that is a file, a directory given as the
// database, and paths with a NUL byte, each with its own message.
TEST(RulesStoreOpenTest, RefusesWhatItCannotOpen) {
    TempDir dir;
    const auto garbage = dir / "garbage.sqlite3";
    const std::string junk(4096, 'x');
    std::ofstream(garbage) << junk;
    EXPECT_EQ(error_text([&] { RulesStore::open(garbage); }),
              "cannot initialize rules sqlite schema: file is not a database");
    // The junk file is left byte for byte as it was, and no WAL file appears next to it.
    std::ifstream in(garbage);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
    EXPECT_FALSE(std::filesystem::exists(dir / "garbage.sqlite3-wal"));

    std::ofstream(dir / "file") << "";
    EXPECT_EQ(error_text([&] { RulesStore::open(dir / "file/rules.sqlite3"); }),
              fmt::format("cannot create rules db dir {}: Not a directory (os error 20)", (dir / "file").string()));

    // A directory given as the database fails when SQLite opens it, and the OS reason follows in
    // parentheses.
    EXPECT_EQ(error_text([&] { RulesStore::open(dir.path()); }),
              fmt::format("cannot open rules sqlite db {}: unable to open database file (Is a directory)",
                          dir.path().string()));

    // The C API would open the text before the NUL byte instead.
    const std::filesystem::path with_nul = (dir / "rules").string() + std::string("\0x", 2);
    // The reported position is the byte length of the text before the NUL.
    EXPECT_EQ(error_text([&] { RulesStore::open(with_nul); }),
              fmt::format("cannot open rules sqlite db {}: path contains a NUL byte at position {}", with_nul.string(),
                          (dir / "rules").string().size()));
    const std::filesystem::path nul_in_dir = (dir / "a").string() + std::string("\0b", 2) + "/rules.sqlite3";
    // A NUL in the parent is caught before any directory is made, and the message names only the
    // parent.
    EXPECT_EQ(
        error_text([&] { RulesStore::open(nul_in_dir); }),
        fmt::format("cannot create rules db dir {}: path contains a NUL byte", nul_in_dir.parent_path().string()));
    // Nothing was created under either truncated name.
    EXPECT_FALSE(std::filesystem::exists(dir / "rules"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(RulesStoreOpenTest, CopiesShareOneConnection) {
    TempDir dir;
    const auto store = RulesStore::open(dir / "rules.sqlite3");
    const RulesStore copy = store;  // NOLINT: the copy is the point
    // A write through the copy is seen at once through the original, without reopening.
    copy.add_rules("x", RuleKind::Ports, {"tcp/80"});
    EXPECT_EQ(store.list_values("x", RuleKind::Ports), std::vector<std::string>{"tcp/80"});
}

TEST(RulesStoreOpenTest, AFaultInsideTheLockPoisonsEveryLaterCall) {
    TempDir dir;
    const auto store = RulesStore::open(dir / "rules.sqlite3");
    store.add_rules("x", RuleKind::Domains, {"a.com"});

    // An ordinary error result leaves the store usable.
    EXPECT_THROW(RulesStoreTestAccess::run_locked(store, [](sqlite::Connection&) { throw Error("ordinary"); }), Error);
    // The a.com pair added before is still listed.
    EXPECT_EQ(store.list_values("x", RuleKind::Domains).size(), 2U);

    // A std::logic_error is not an Error. After it, each call in the list below fails with the
    // poisoned message instead of reaching the database.
    EXPECT_THROW(RulesStoreTestAccess::run_locked(store, [](sqlite::Connection&) { throw std::logic_error("fault"); }),
                 std::logic_error);
    const std::string poisoned = "rules sqlite mutex poisoned: poisoned lock: another task failed inside";
    const std::vector<std::int64_t> ids{1};
    config::Config config;
    config.apps.push_back({.name = "x", .domains = {"b.com"}});
    // The two calls that take config data are poisoned as well.
    const std::function<void()> calls[] = {
        [&] { store.add_rules("x", RuleKind::Domains, {"b.com"}); },
        [&] { store.delete_rules("x", RuleKind::Domains, {"a.com"}); },
        [&] { store.delete_rules_by_ids("x", RuleKind::Domains, ids); },
        [&] { store.update_rule_by_id("x", RuleKind::Domains, 1, "c.com"); },
        [&] { store.list_page("x", RuleKind::Domains, 0, 10, std::nullopt); },
        [&] { store.list_values("x", RuleKind::Domains); },
        [&] { store.hydrate_apps(config.apps); },
        [&] { store.migrate_from_yaml(config); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(error_text(calls[i]), poisoned);
    }
    // hydrate_apps failed without changing the config's domains.
    EXPECT_EQ(config.apps[0].domains, std::vector<std::string>{"b.com"});
    RawDb raw(dir / "rules.sqlite3");
    // The database holds exactly the rows from before the poisoning, so none of the refused calls
    // wrote anything.
    EXPECT_EQ(raw.query("SELECT value FROM app_rules ORDER BY value"), "*.a.com\na.com");
}

}  // namespace
}  // namespace tarnwick::rules
