#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A thin owning layer over the SQLite C API. Every failure is thrown as a tarnwick::Error whose one
// message is SQLite's own text for it; for an I/O or open failure the system's reason follows in
// parentheses when SQLite kept one: "unable to open database file (Read-only file system)".
namespace tarnwick::rules::sqlite {

class Statement;

namespace detail {
struct StopState;
}

class Connection {
public:
    // Opens `path` with the sqlite3_open_v2 `flags`. Refuses a path with a NUL byte, which the C API
    // would silently cut short.
    static Connection open(std::string_view path, int flags);
    Connection(Connection&&) noexcept;
    // SQLite's callbacks of the handle point into its stop state, so the pair is never replaced.
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    // A statement that finds another connection's lock waits for it up to `timeout`, retrying as
    // SQLite's own busy time-out does, then fails with "database is locked"; once stopped at once.
    void set_busy_timeout(std::chrono::milliseconds timeout);
    // For an orderly end, from any thread while the connection lives: interrupts the statement that
    // runs, ends a wait for another connection's lock, and fails every later statement with
    // "interrupted". What earlier statements committed stays. Cannot be undone.
    void stop() noexcept;

    // Runs every statement of `sql` in turn, ignoring result rows; stops at the first failure.
    void execute_batch(std::string_view sql);
    Statement prepare(std::string_view sql);

    // False while an explicit transaction is open.
    bool autocommit() const noexcept;
    sqlite3* handle() const noexcept { return db_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const noexcept;
    };
    explicit Connection(sqlite3* db);

    // Before the handle: SQLite's callbacks point into it until the handle is closed.
    std::unique_ptr<detail::StopState> stop_;
    std::unique_ptr<sqlite3, Closer> db_;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    // Binding resets the statement first, so one statement can be run again with new values.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);

    // True when a row is ready to be read, false when the statement has finished.
    bool step();
    // Runs to the end and gives the number of rows it changed.
    std::int64_t execute();
    // Column 0 of the first row, or nothing when there is no row. The statement is reset afterwards
    // so that it holds no read lock while other statements write.
    std::optional<std::int64_t> query_int64();
    std::optional<std::string> query_text();

    // The column of the current row; a value of another storage class is an error.
    std::int64_t column_int64(int column) const;
    std::string column_text(int column) const;

private:
    friend class Connection;
    struct Finalizer {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };
    Statement(sqlite3* db, const detail::StopState* stop, sqlite3_stmt* stmt) : db_(db), stop_(stop), stmt_(stmt) {}

    void reset_for_binding();
    void check_column(int column, int storage_class) const;

    sqlite3* db_;
    const detail::StopState* stop_;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    bool running_ = false;
};

}  // namespace tarnwick::rules::sqlite
