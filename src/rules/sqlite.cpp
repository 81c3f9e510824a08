#include "rules/sqlite.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <sqlite3.h>
#include <unistd.h>

#include "common/error.hpp"

namespace tarnwick::rules::sqlite {

namespace detail {

struct StopState {
    std::atomic<bool> stopped{false};
    // Wakes a busy wait at the stop; `stopped` changes under it so the wait cannot miss it.
    std::mutex mutex;
    std::condition_variable woken;
    std::chrono::milliseconds busy_timeout{0};
    // When the wait for the current lock began; touched only by the thread that runs statements.
    std::chrono::steady_clock::time_point busy_since;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// SQLite's own pauses between two tries for a lock, the last one repeated.
constexpr std::array<std::chrono::milliseconds, 12> kBusyPauses{
    std::chrono::milliseconds(1),  std::chrono::milliseconds(2),  std::chrono::milliseconds(5),
    std::chrono::milliseconds(10), std::chrono::milliseconds(15), std::chrono::milliseconds(20),
    std::chrono::milliseconds(25), std::chrono::milliseconds(25), std::chrono::milliseconds(25),
    std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

// SQLite's busy handler: non-zero to try the lock again.
int on_busy(void* context, int tries) noexcept {
    auto& state = *static_cast<detail::StopState*>(context);
    const auto now = Clock::now();
    if (tries == 0) {
        state.busy_since = now;
    }
    const auto left = state.busy_timeout - (now - state.busy_since);
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto pause = kBusyPauses[std::min<std::size_t>(static_cast<std::size_t>(tries), kBusyPauses.size() - 1)];
    std::unique_lock lock(state.mutex);
    const bool stopped = state.woken.wait_for(lock, std::min<Clock::duration>(pause, left),
                                              [&] { return state.stopped.load(std::memory_order_relaxed); });
    return stopped ? 0 : 1;
}

// Called every few hundred steps of a running statement: non-zero interrupts it. The stop's
// sqlite3_interrupt alone would miss a statement whose step begins just after it, since SQLite
// clears the interruption when a statement starts while none runs.
int on_progress(void* context) noexcept {
    return static_cast<const detail::StopState*>(context)->stopped.load(std::memory_order_relaxed) ? 1 : 0;
}

constexpr int kProgressSteps = 500;

void throw_if_stopped(const detail::StopState& state) {
    if (state.stopped.load(std::memory_order_relaxed)) {
        throw Error(sqlite3_errstr(SQLITE_INTERRUPT));
    }
}

// SQLite's unix layer retries a failed read-write open as read-only, so for a file it could not
// create it keeps the retry's ENOENT; a directory it may not write into is then the first reason.
int first_reason(int system_errno, const char* database) {
    if (system_errno != ENOENT || database == nullptr || *database == '\0') {
        return system_errno;
    }
    const std::filesystem::path directory = std::filesystem::path(database).parent_path();
    const char* checked = directory.empty() ? "." : directory.c_str();
    if (::faccessat(AT_FDCWD, checked, W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        return errno;
    }
    return system_errno;
}

// SQLite's text with the system's reason where SQLite kept one: "disk I/O error (No space left on
// device)". SQLite records the errno only for I/O and open failures and never clears it, so for any
// other code it belongs to an older failure. `database` is the file that was being opened.
Error with_system_reason(sqlite3* db, int rc, const char* text, const char* database) {
    const int primary = rc & 0xff;
    int system_errno = 0;
    if (db != nullptr && primary == SQLITE_IOERR) {
        system_errno = sqlite3_system_errno(db);
    } else if (db != nullptr && primary == SQLITE_CANTOPEN) {
        system_errno = first_reason(sqlite3_system_errno(db), database);
    }
    if (system_errno == 0) {
        return Error(text);
    }
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be the buffer.
    return Error(fmt::format("{} ({})", text, ::strerror_r(system_errno, buffer, sizeof buffer)));
}

// SQLite's text for the failure `rc`: the connection's message when it belongs to this failure,
// else the generic text of the code.
Error failure(sqlite3* db, int rc) {
    const char* database = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
        return with_system_reason(db, rc, sqlite3_errmsg(db), database);
    }
    return with_system_reason(db, rc, sqlite3_errstr(rc), database);
}

int sql_length(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        throw Error(sqlite3_errstr(SQLITE_TOOBIG));
    }
    return static_cast<int>(sql.size());
}

std::string_view storage_class_name(int storage_class) {
    switch (storage_class) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

void Connection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Connection::Connection(sqlite3* db) : stop_(std::make_unique<detail::StopState>()), db_(db) {}
Connection::Connection(Connection&&) noexcept = default;
Connection::~Connection() = default;

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Connection Connection::open(std::string_view path, int flags) {
    if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
        throw Error(fmt::format("path contains a NUL byte at position {}", nul));
    }
    const std::string c_path(path);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(c_path.c_str(), &raw, flags, nullptr);
    // The handle exists even when opening failed and must be closed either way.
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        throw raw != nullptr ? with_system_reason(raw, rc, sqlite3_errmsg(raw), c_path.c_str())
                             : Error(sqlite3_errstr(rc));
    }
    sqlite3_progress_handler(raw, kProgressSteps, on_progress, connection.stop_.get());
    return connection;
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    stop_->busy_timeout = timeout;
    if (const int rc = sqlite3_busy_handler(db_.get(), on_busy, stop_.get()); rc != SQLITE_OK) {
        throw Error(sqlite3_errstr(rc));
    }
}

void Connection::stop() noexcept {
    {
        const std::lock_guard lock(stop_->mutex);
        stop_->stopped.store(true, std::memory_order_relaxed);
    }
    stop_->woken.notify_all();
    sqlite3_interrupt(db_.get());
}

void Connection::execute_batch(std::string_view sql) {
    const char* next = sql.data();
    const char* const end = sql.data() + sql.size();
    while (next < end) {
        throw_if_stopped(*stop_);
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc =
            sqlite3_prepare_v2(db_.get(), next, sql_length({next, static_cast<std::size_t>(end - next)}), &raw, &tail);
        if (rc != SQLITE_OK) {
            throw failure(db_.get(), rc);
        }
        next = tail;
        if (raw == nullptr) {  // only white space or a comment was left
            continue;
        }
        Statement statement(db_.get(), stop_.get(), raw);
        while (statement.step()) {
        }
    }
}

Statement Connection::prepare(std::string_view sql) {
    throw_if_stopped(*stop_);
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), sql_length(sql), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw failure(db_.get(), rc);
    }
    if (raw == nullptr) {
        throw Error("statement is empty");
    }
    return Statement(db_.get(), stop_.get(), raw);
}

bool Connection::autocommit() const noexcept { return sqlite3_get_autocommit(db_.get()) != 0; }

void Statement::reset_for_binding() {
    if (running_) {
        sqlite3_reset(stmt_.get());
        running_ = false;
    }
}

Statement& Statement::bind(int index, std::string_view text) {
    reset_for_binding();
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw Error(sqlite3_errstr(SQLITE_TOOBIG));
    }
    // The text is copied, so the caller's buffer may go away before the statement runs.
    const int rc = sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        throw failure(db_, rc);
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    reset_for_binding();
    const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
    if (rc != SQLITE_OK) {
        throw failure(db_, rc);
    }
    return *this;
}

bool Statement::step() {
    // Checked before each row too, so a loop over rows or statements ends at the stop.
    throw_if_stopped(*stop_);
    running_ = true;
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // With sqlite3_prepare_v2 the step's own code carries the failure.
    Error error = failure(db_, rc);
    sqlite3_reset(stmt_.get());
    running_ = false;
    throw error;
}

std::int64_t Statement::execute() {
    while (step()) {
    }
    const std::int64_t changed = sqlite3_changes64(db_);
    sqlite3_reset(stmt_.get());
    running_ = false;
    return changed;
}

std::optional<std::int64_t> Statement::query_int64() {
    std::optional<std::int64_t> value;
    if (step()) {
        value = column_int64(0);
    }
    sqlite3_reset(stmt_.get());
    running_ = false;
    return value;
}

std::optional<std::string> Statement::query_text() {
    std::optional<std::string> value;
    if (step()) {
        value = column_text(0);
    }
    sqlite3_reset(stmt_.get());
    running_ = false;
    return value;
}

void Statement::check_column(int column, int storage_class) const {
    const int actual = sqlite3_column_type(stmt_.get(), column);
    if (actual != storage_class) {
        const char* name = sqlite3_column_name(stmt_.get(), column);
        throw Error(fmt::format("invalid column type {} at index: {}, name: {}", storage_class_name(actual), column,
                                name != nullptr ? name : ""));
    }
}

std::int64_t Statement::column_int64(int column) const {
    check_column(column, SQLITE_INTEGER);
    return sqlite3_column_int64(stmt_.get(), column);
}

std::string Statement::column_text(int column) const {
    check_column(column, SQLITE_TEXT);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
    const int size = sqlite3_column_bytes(stmt_.get(), column);
    if (text == nullptr) {
        throw Error(sqlite3_errstr(SQLITE_NOMEM));
    }
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace tarnwick::rules::sqlite
