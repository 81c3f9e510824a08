/*
 * The constructor installs a logger whose sink, wrapped by watching, appends each record under the
 * mutex to a shared vector. records returns a copy taken under the lock, and clear empties the
 * vector. The destructor puts the watching logger back, so records stop being collected but
 * escaped exceptions are still counted.
 */
#pragma once

// Collects the records the logger passes, for tests that check what was logged.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/escaped_exceptions.hpp"

namespace tarnwick::testing {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

class LogCapture {
public:
    explicit LogCapture(log::Level threshold = log::Level::Trace) : shared_(std::make_shared<Shared>()) {
        log::install(
            {.threshold = threshold,
             .sink = watching([shared = shared_](log::Level level, std::string_view target, std::string_view message) {
                 std::lock_guard lock(shared->mutex);
                 shared->records.push_back({level, std::string(target), std::string(message)});
             })});
    }
    ~LogCapture() { install_watching_logger(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->records;
    }
    void clear() {
        std::lock_guard lock(shared_->mutex);
        shared_->records.clear();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<LogRecord> records;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::testing
