#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "rules/rules_store.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::rules {

using ::tarnwick::testing::TempDir;

// Reaches the store's lock from tests: to make an operation end abnormally while holding it, or to
// run a statement of the test's own on the store's connection.
class RulesStoreTestAccess {
public:
    static void run_locked(const RulesStore& store, const std::function<void(sqlite::Connection&)>& body) {
        store.with_lock(body);
    }
};

// A second, plain connection on a database file, for setting up fixtures and looking behind the store.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    ~RawDb() { sqlite3_close_v2(db_); }

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
        }
        sqlite3_free(message);
    }

    // Every row of `sql`, columns joined by "|", rows by "\n".
    std::string query(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return {};
        }
        std::string out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (!out.empty()) {
                out += '\n';
            }
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) {
                    out += '|';
                }
                const auto* text = sqlite3_column_text(stmt, i);
                out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// The error chain of what `fn` throws, joined by ": ", or "no error".
template <typename Fn>
std::string error_text(Fn&& fn) {
    try {
        fn();
    } catch (const Error& error) {
        return error.inline_text();
    }
    return "no error";
}

}  // namespace tarnwick::rules
