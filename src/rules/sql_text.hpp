#pragma once

#include <string_view>

// Every SQL text of the rules store. Values only ever reach SQLite as bound parameters.
namespace tarnwick::rules::sql {

// Run at every open. The table keeps one row per (app, kind, normalised value); ids are never reused.
inline constexpr std::string_view kSchemaBatch = R"(
            PRAGMA journal_mode = WAL;
            PRAGMA synchronous = NORMAL;
            CREATE TABLE IF NOT EXISTS app_rules (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                app TEXT NOT NULL,
                kind TEXT NOT NULL,
                value TEXT NOT NULL,
                created_at INTEGER NOT NULL DEFAULT (unixepoch()),
                UNIQUE (app, kind, value)
            );
            CREATE INDEX IF NOT EXISTS idx_app_rules_app_kind ON app_rules(app, kind);
            CREATE INDEX IF NOT EXISTS idx_app_rules_kind_value ON app_rules(kind, value);
            )";

// Converts a table of the schema without row ids. The indexes of the old table go with it.
inline constexpr std::string_view kRowIdMigrationBatch = R"(
            ALTER TABLE app_rules RENAME TO app_rules_legacy;
            CREATE TABLE app_rules (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                app TEXT NOT NULL,
                kind TEXT NOT NULL,
                value TEXT NOT NULL,
                created_at INTEGER NOT NULL DEFAULT (unixepoch()),
                UNIQUE (app, kind, value)
            );
            INSERT OR IGNORE INTO app_rules(app, kind, value, created_at)
                SELECT app, kind, value, created_at FROM app_rules_legacy;
            DROP TABLE app_rules_legacy;
            CREATE INDEX IF NOT EXISTS idx_app_rules_app_kind ON app_rules(app, kind);
            CREATE INDEX IF NOT EXISTS idx_app_rules_kind_value ON app_rules(kind, value);
            )";

inline constexpr std::string_view kTableInfo = "PRAGMA table_info(app_rules)";

// The migration runs as one transaction, so a failure part-way leaves the old table as it was.
inline constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

inline constexpr std::string_view kListValues =
    "SELECT value FROM app_rules WHERE app = ?1 AND kind = ?2 ORDER BY value";
inline constexpr std::string_view kCount = "SELECT COUNT(*) FROM app_rules WHERE app = ?1 AND kind = ?2";
inline constexpr std::string_view kInsert = "INSERT OR IGNORE INTO app_rules(app, kind, value) VALUES (?1, ?2, ?3)";
inline constexpr std::string_view kSelectId = "SELECT id FROM app_rules WHERE app = ?1 AND kind = ?2 AND value = ?3";
inline constexpr std::string_view kDeleteByValue = "DELETE FROM app_rules WHERE app = ?1 AND kind = ?2 AND value = ?3";
inline constexpr std::string_view kSelectValueById =
    "SELECT value FROM app_rules WHERE id = ?1 AND app = ?2 AND kind = ?3";
inline constexpr std::string_view kDeleteById = "DELETE FROM app_rules WHERE id = ?1";
inline constexpr std::string_view kExistsById = "SELECT 1 FROM app_rules WHERE id = ?1 AND app = ?2 AND kind = ?3";
inline constexpr std::string_view kUpdateValue =
    "UPDATE app_rules SET value = ?1 WHERE id = ?2 AND app = ?3 AND kind = ?4";
inline constexpr std::string_view kCountMatching =
    "SELECT COUNT(*) FROM app_rules WHERE app = ?1 AND kind = ?2 AND lower(value) LIKE ?3";
inline constexpr std::string_view kPage =
    "SELECT id, value FROM app_rules\n"
    "                     WHERE app = ?1 AND kind = ?2\n"
    "                     ORDER BY value LIMIT ?3 OFFSET ?4";
inline constexpr std::string_view kSearchPage =
    "SELECT id, value FROM app_rules\n"
    "                     WHERE app = ?1 AND kind = ?2 AND lower(value) LIKE ?3\n"
    "                     ORDER BY value LIMIT ?4 OFFSET ?5";

}  // namespace tarnwick::rules::sql
