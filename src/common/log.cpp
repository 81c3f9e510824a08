#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <unistd.h>

namespace tarnwick::log {
namespace {

struct Logger {
    LoggerOptions options;
    // A pipe takes a write of up to PIPE_BUF bytes whole, so such records share the lock; a longer
    // one can be split by the kernel and is written while no other record is.
    mutable std::shared_mutex writing;
};

// The one piece of process-wide mutable state: the threshold is read on every record, the logger
// itself only for records that pass.
std::atomic<std::uint8_t> g_threshold{0};
std::atomic<std::shared_ptr<const Logger>> g_logger;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBracket = "\x1b[1;34m";
constexpr std::string_view kContinuation = "\x1b[1;37m";

std::string_view token(Level level) {
    switch (level) {
        case Level::Error: return "E";
        case Level::Warn: return "W";
        case Level::Info: return "*";
        case Level::Debug: return "D";
        case Level::Trace: return "T";
    }
    return "?";
}

std::string_view token_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[1;31m";
        case Level::Warn: return "\x1b[1;33m";
        case Level::Info:
        case Level::Debug: return "\x1b[1;32m";
        case Level::Trace: return "\x1b[1;35m";
    }
    return "";
}

bool set_and_non_empty(const char* value) { return value != nullptr && *value != '\0'; }

// Waits until `fd` takes more bytes; false when it never will.
bool wait_writable(int fd) {
    pollfd watched{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&watched, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return (watched.revents & POLLOUT) != 0;
}

// Also on a non-blocking descriptor the record goes out whole, so that none is cut or glued onto the
// next one.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) {
                continue;
            }
            return;  // nowhere left to report a failed log write
        }
        if (n == 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_record(const Logger& logger, std::string_view record) {
    if (record.size() <= PIPE_BUF) {
        const std::shared_lock lock(logger.writing);
        write_all(logger.options.fd, record);
    } else {
        const std::unique_lock lock(logger.writing);
        write_all(logger.options.fd, record);
    }
}

}  // namespace

Level threshold_for_verbosity(std::uint8_t verbosity) {
    switch (verbosity) {
        case 0: return Level::Info;
        case 1: return Level::Debug;
        default: return Level::Trace;
    }
}

void install(LoggerOptions options) {
    const auto threshold = static_cast<std::uint8_t>(options.threshold);
    g_logger.store(std::make_shared<const Logger>(std::move(options)));
    g_threshold.store(threshold, std::memory_order_release);
}

bool colour_wanted(const char* no_color, const char* clicolor_force, const char* clicolor,
                   const char* term, bool is_terminal) {
    if (set_and_non_empty(no_color)) {
        return false;
    }
    if (set_and_non_empty(clicolor_force) && std::strcmp(clicolor_force, "0") != 0) {
        return true;
    }
    if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) {
        return false;
    }
    return is_terminal && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

bool colour_wanted_for_stderr() {
    return colour_wanted(std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"), std::getenv("CLICOLOR"),
                         std::getenv("TERM"), ::isatty(2) == 1);
}

std::string format_record(Level level, std::string_view message, bool colour) {
    std::string out;
    out.reserve(message.size() + 48);
    if (colour) {
        out.append(kBracket).append("[").append(kReset);
        out.append(token_colour(level)).append(token(level)).append(kReset);
        out.append(kBracket).append("]").append(kReset);
    } else {
        out.append("[").append(token(level)).append("]");
    }
    out.push_back(' ');
    for (char ch : message) {
        out.push_back(ch);
        if (ch == '\n') {
            if (colour) {
                out.append(kContinuation).append(" | ").append(kReset);
            } else {
                out.append(" | ");
            }
        }
    }
    out.push_back('\n');
    return out;
}

bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    const auto logger = g_logger.load();
    if (!logger || !enabled(level)) {
        return;
    }
    if (logger->options.sink) {
        logger->options.sink(level, target, message);
        return;
    }
    write_record(*logger, format_record(level, message, logger->options.colour));
}

}  // namespace tarnwick::log
