#include "rules/rules_store.hpp"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <sqlite3.h>
#include <system_error>

#include "common/error.hpp"
#include "rules/sql_text.hpp"
#include "rules/sqlite.hpp"

namespace tarnwick::rules {

struct RulesStore::State {
    explicit State(sqlite::Connection connection) : conn(std::move(connection)) {}

    // Guards the three flags; held only to look at or change them, never while a statement runs,
    // so the stop can wake the calls that wait for the connection.
    std::mutex mutex;
    std::condition_variable released;
    bool in_use = false;
    bool poisoned = false;
    bool stopped = false;
    sqlite::Connection conn;
};

namespace {

void create_parent_dir(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        return;
    }
    const auto context = fmt::format("cannot create rules db dir {}", parent.string());
    if (parent.native().find('\0') != std::string::npos) {
        throw Error("path contains a NUL byte").context(context);
    }
    std::error_code error;
    // New directories get 0777 less the umask.
    std::filesystem::create_directories(parent, error);
    if (error) {
        throw os_error_context(context, error.value());
    }
}

sqlite::Connection open_connection(const std::filesystem::path& path) {
    return with_context(fmt::format("cannot open rules sqlite db {}", path.string()), [&] {
        // The store's own mutex serialises every use, so SQLite needs none of its own.
        auto conn = sqlite::Connection::open(
            path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        if (const int rc = sqlite3_extended_result_codes(conn.handle(), 1); rc != SQLITE_OK) {
            throw Error(sqlite3_errstr(rc));
        }
        conn.set_busy_timeout(std::chrono::milliseconds(5000));
        return conn;
    });
}

bool has_id_column(sqlite::Connection& conn) {
    auto statement = conn.prepare(sql::kTableInfo);
    while (statement.step()) {
        if (statement.column_text(1) == "id") {
            return true;
        }
    }
    return false;
}

// The batch renames the old table before it copies the rows; run on its own, a failure after the
// rename would leave every rule in app_rules_legacy and an empty new table that the next start
// would take for migrated.
void migrate_to_row_ids(sqlite::Connection& conn) {
    with_context("cannot migrate rules sqlite schema to row ids", [&] {
        conn.execute_batch(sql::kBeginImmediate);
        try {
            conn.execute_batch(sql::kRowIdMigrationBatch);
            conn.execute_batch(sql::kCommit);
        } catch (const Error&) {
            if (!conn.autocommit()) {
                try {
                    conn.execute_batch(sql::kRollback);
                } catch (const Error&) {
                    // The first failure is the one to report.
                }
            }
            throw;
        }
    });
}

}  // namespace

RulesStore RulesStore::open(const std::filesystem::path& path) {
    create_parent_dir(path);
    RulesStore store(std::make_shared<State>(open_connection(path)));
    store.with_lock([](sqlite::Connection& conn) {
        with_context("cannot initialize rules sqlite schema", [&] { conn.execute_batch(sql::kSchemaBatch); });
    });
    store.with_lock([](sqlite::Connection& conn) {
        if (!has_id_column(conn)) {
            migrate_to_row_ids(conn);
        }
    });
    return store;
}

void RulesStore::stop() const noexcept {
    {
        const std::lock_guard guard(conn_->mutex);
        conn_->stopped = true;
    }
    conn_->released.notify_all();
    conn_->conn.stop();
}

void RulesStore::with_lock(const std::function<void(sqlite::Connection&)>& body) const {
    State& state = *conn_;
    {
        std::unique_lock guard(state.mutex);
        state.released.wait(guard, [&] { return !state.in_use || state.stopped; });
        if (state.poisoned) {
            throw Error(fmt::format("rules sqlite mutex poisoned: {}", "poisoned lock: another task failed inside"));
        }
        if (state.stopped) {
            throw Error(sqlite3_errstr(SQLITE_INTERRUPT));
        }
        state.in_use = true;
    }
    // Released on every path. A fault that is no ordinary error result poisons the store, and
    // every call waiting then fails at once.
    struct Release {
        State& state;
        bool faulted = false;
        ~Release() {
            {
                const std::lock_guard guard(state.mutex);
                state.in_use = false;
                state.poisoned = state.poisoned || faulted;
            }
            if (faulted) {
                state.released.notify_all();
            } else {
                state.released.notify_one();
            }
        }
    } release{state};
    try {
        body(state.conn);
    } catch (const Error&) {
        throw;
    } catch (...) {
        release.faulted = true;
        throw;
    }
}

std::uint64_t RulesStore::count_locked(sqlite::Connection& conn, std::string_view app, RuleKind kind) {
    auto statement = conn.prepare(sql::kCount);
    statement.bind(1, app).bind(2, kind.as_str());
    return static_cast<std::uint64_t>(statement.query_int64().value_or(0));
}

}  // namespace tarnwick::rules
