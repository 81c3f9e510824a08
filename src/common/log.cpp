#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <unistd.h>
#include <utility>

#include "common/utf8.hpp"

namespace tarnwick::log {
namespace detail {

struct Logger {
    explicit Logger(LoggerOptions logger_options) : options(std::move(logger_options)) {}

    LoggerOptions options;
    // A pipe takes a write of up to PIPE_BUF bytes whole, so such records share the lock; a longer
    // one can be split by the kernel and is written while no other record is.
    mutable std::shared_mutex writing;
};

}  // namespace detail

namespace {

using detail::Logger;

// The one piece of process-wide mutable state. Every install makes a new logger and keeps it until
// the process ends: records are read through a plain pointer, with no count to take per record, and
// a thread (or a Batch) still holding a replaced logger keeps using it safely.
std::atomic<std::uint8_t> g_threshold{0};
std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_installing;

// Never destroyed, so a thread that logs while static objects are torn down still finds its logger.
union Installed {
    Installed() : loggers() {}
    ~Installed() {}
    std::vector<std::unique_ptr<const Logger>> loggers;
};
Installed g_installed;

constexpr std::string_view kPlainMark = " | ";
constexpr std::string_view kColouredMark = "\x1b[1;37m | \x1b[0m";

#define TW_COLOURED_PREFIX(colour, token) "\x1b[1;34m[\x1b[0m" colour token "\x1b[0m\x1b[1;34m]\x1b[0m "
// Indexed by the level; 0 stands for a value outside the enumeration.
constexpr std::string_view kPlainPrefix[] = {"[?] ", "[E] ", "[W] ", "[*] ", "[D] ", "[T] "};
constexpr std::string_view kColouredPrefix[] = {
    TW_COLOURED_PREFIX("", "?"),           TW_COLOURED_PREFIX("\x1b[1;31m", "E"), TW_COLOURED_PREFIX("\x1b[1;33m", "W"),
    TW_COLOURED_PREFIX("\x1b[1;32m", "*"), TW_COLOURED_PREFIX("\x1b[1;32m", "D"), TW_COLOURED_PREFIX("\x1b[1;35m", "T"),
};
#undef TW_COLOURED_PREFIX

std::string_view prefix(Level level, bool colour) {
    auto index = static_cast<std::size_t>(level);
    if (index >= std::size(kPlainPrefix)) {
        index = 0;
    }
    return colour ? kColouredPrefix[index] : kPlainPrefix[index];
}

// `Buffer` is std::string or fmt::memory_buffer.
template <typename Buffer>
void append(Buffer& out, std::string_view bytes) {
    out.append(bytes.data(), bytes.data() + bytes.size());
}

// What a record never shows as it is. The line break is followed by the mark. The C0 controls,
// DEL and the C1 controls (CSI U+009B among them, which a terminal takes for ESC [) could move a
// cursor, repaint a screen or forge a record; the bidi controls reorder what a reader sees, and
// some viewers break lines at the line and paragraph separators: all of these are shown as \u{hex}.
// A byte that is not part of well-formed UTF-8 is shown as \x and two hex digits, so every record
// is valid UTF-8.
constexpr bool is_plain_ascii(unsigned char c) noexcept { return c >= 0x20 && c < 0x7F; }

constexpr bool is_escaped_beyond_ascii(char32_t c) noexcept {
    return (c >= 0x80 && c <= 0x9F) || c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Sixteen bytes checked at once, in a vector register where the machine has one (GCC's and Clang's
// vector extension).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlock = sizeof(Block);

bool block_is_plain_ascii(const char* bytes) noexcept {
    Block block;
    std::memcpy(&block, bytes, kBlock);
    // The wrap-around puts everything outside 0x20-0x7E at 0x5F and above.
    const auto other = (block - 0x20) >= 0x5F;
    std::uint64_t halves[2];
    std::memcpy(halves, &other, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}

// Offset of the first line break, escaped code point or ill-formed byte from `pos` on, or the size.
// Most messages are plain ASCII: they are checked a block at a time, the last block overlapping the
// one before it, and only a block that holds something else is walked unit by unit.
std::size_t find_special(std::string_view s, std::size_t pos) noexcept {
    const std::size_t size = s.size();
    while (pos < size) {
        std::size_t end = size;
        if (size - pos >= kBlock) {
            if (block_is_plain_ascii(s.data() + pos)) {
                pos += kBlock;
                continue;
            }
            end = pos + kBlock;
        } else if (size >= kBlock && block_is_plain_ascii(s.data() + size - kBlock)) {
            return size;
        }
        while (pos < end) {
            const auto c = static_cast<unsigned char>(s[pos]);
            if (is_plain_ascii(c)) {
                ++pos;
                continue;
            }
            if (c < 0x80) {
                return pos;
            }
            std::size_t next = pos;
            const std::int32_t code_point = utf8::next(s, next);
            if (code_point < 0 || is_escaped_beyond_ascii(static_cast<char32_t>(code_point))) {
                return pos;
            }
            pos = next;
        }
    }
    return size;
}

constexpr char kHex[] = "0123456789abcdef";

template <typename Buffer>
void append_code_point_escape(Buffer& out, char32_t c) {
    char text[12] = {'\\', 'u', '{'};
    std::size_t length = 3;
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const auto digit = (c >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            text[length++] = kHex[digit];
            started = true;
        }
    }
    text[length++] = '}';
    append(out, std::string_view(text, length));
}

template <typename Buffer>
void append_byte_escape(Buffer& out, unsigned char c) {
    const char text[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    append(out, std::string_view(text, sizeof text));
}

// `s` as a record shows it, from its first special unit on.
template <typename Buffer>
void append_shown(Buffer& out, std::string_view s, std::string_view mark) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t special = find_special(s, pos);
        append(out, s.substr(pos, special - pos));
        if (special == s.size()) {
            return;
        }
        pos = special;
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c == '\n') {
            out.push_back('\n');
            append(out, mark);
            ++pos;
        } else if (c < 0x80) {
            append_code_point_escape(out, c);
            ++pos;
        } else if (const std::int32_t code_point = utf8::next(s, pos); code_point >= 0) {
            append_code_point_escape(out, static_cast<char32_t>(code_point));
        } else {
            for (std::size_t i = special; i < pos; ++i) {
                append_byte_escape(out, static_cast<unsigned char>(s[i]));
            }
        }
    }
}

// Turns the message that ends `out` from `start` on into the rest of a record: the mark after every
// line break, everything special escaped, then the closing line break. A message without anything
// special is left where it is; otherwise its rest from the first special unit on is written anew.
template <typename Buffer>
void finish_record(Buffer& out, std::size_t start, bool colour) {
    const std::string_view message(out.data() + start, out.size() - start);
    const std::size_t first = find_special(message, 0);
    if (first == message.size()) {
        out.push_back('\n');
        return;
    }
    fmt::basic_memory_buffer<char, 256> rest;
    append_shown(rest, message.substr(first), colour ? kColouredMark : kPlainMark);
    out.resize(start + first);
    append(out, std::string_view(rest.data(), rest.size()));
    out.push_back('\n');
}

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

void write_records(const Logger& logger, std::string_view records) {
    if (records.size() <= PIPE_BUF) {
        const std::shared_lock lock(logger.writing);
        write_all(logger.options.fd, records);
    } else {
        const std::unique_lock lock(logger.writing);
        write_all(logger.options.fd, records);
    }
}

const Logger* installed_logger() noexcept { return g_logger.load(std::memory_order_acquire); }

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
    const std::lock_guard lock(g_installing);
    const Logger* logger = g_installed.loggers.emplace_back(std::make_unique<const Logger>(std::move(options))).get();
    g_logger.store(logger, std::memory_order_release);
    g_threshold.store(threshold, std::memory_order_release);
}

bool colour_wanted(const char* no_color, const char* clicolor_force, const char* clicolor, const char* term,
                   bool is_terminal) {
    const auto set_and_non_empty = [](const char* value) { return value != nullptr && *value != '\0'; };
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
    append(out, prefix(level, colour));
    const std::size_t start = out.size();
    append(out, message);
    finish_record(out, start, colour);
    return out;
}

bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    const Logger* logger = installed_logger();
    if (logger == nullptr || !enabled(level)) {
        return;
    }
    if (logger->options.sink) {
        logger->options.sink(level, target, message);
        return;
    }
    fmt::memory_buffer record;
    append(record, prefix(level, logger->options.colour));
    const std::size_t start = record.size();
    append(record, message);
    finish_record(record, start, logger->options.colour);
    write_records(*logger, {record.data(), record.size()});
}

void detail::vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    const Logger* logger = installed_logger();
    if (logger == nullptr) {
        return;
    }
    fmt::memory_buffer record;
    if (logger->options.sink) {
        fmt::vformat_to(fmt::appender(record), format, args);
        logger->options.sink(level, target, {record.data(), record.size()});
        return;
    }
    append(record, prefix(level, logger->options.colour));
    const std::size_t start = record.size();
    fmt::vformat_to(fmt::appender(record), format, args);
    finish_record(record, start, logger->options.colour);
    write_records(*logger, {record.data(), record.size()});
}

Batch::Batch() noexcept
    : logger_(installed_logger()),
      threshold_(logger_ == nullptr ? 0 : static_cast<std::uint8_t>(logger_->options.threshold)) {}

Batch::~Batch() {
    try {
        flush();
    } catch (...) {  // only a sink throws; a destructor has nowhere to report it
    }
}

void Batch::vadd(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    if (!enabled(level)) {
        return;  // also when no logger was installed
    }
    if (logger_->options.sink) {
        for_sink_.push_back({level, std::string(target), fmt::vformat(format, args)});
        return;
    }
    if (records_.capacity() < 512) {
        records_.reserve(512);  // one query's records, without growing on every one
    }
    const std::size_t before = records_.size();
    try {
        append(records_, prefix(level, logger_->options.colour));
        const std::size_t start = records_.size();
        fmt::vformat_to(std::back_inserter(records_), format, args);
        finish_record(records_, start, logger_->options.colour);
    } catch (...) {
        records_.resize(before);  // no half record for the flush
        throw;
    }
}

void Batch::flush() {
    if (!records_.empty()) {
        write_records(*logger_, records_);
        records_.clear();
    }
    const auto pending = std::exchange(for_sink_, {});
    for (const auto& record : pending) {
        logger_->options.sink(record.level, record.target, record.message);
    }
}

}  // namespace tarnwick::log
