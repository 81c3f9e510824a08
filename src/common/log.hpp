#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::log {

// Most severe first; a record is written when its level is at or above the threshold.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

namespace target {
inline constexpr std::string_view core = "tarnwick_core";
inline constexpr std::string_view process = "tarnwick_core::process";
inline constexpr std::string_view networking = "tarnwick_core::networking";
inline constexpr std::string_view dns = "tarnwick_core::dns";
inline constexpr std::string_view api = "tarnwick_core::api";
inline constexpr std::string_view api_state = "tarnwick_core::api::state";
inline constexpr std::string_view api_handlers = "tarnwick_core::api::handlers";
inline constexpr std::string_view api_error = "tarnwick_core::api::error";
}  // namespace target

Level threshold_for_verbosity(std::uint8_t verbosity);

// Receives every record at or above the threshold instead of standard error (tests).
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

struct LoggerOptions {
    Level threshold = Level::Info;
    bool colour = false;
    int fd = 2;
    Sink sink;  // when set, records go here and not to `fd`
};

// Installs the process-wide logger. Until the first call nothing is written. A replaced logger is
// kept until the process ends, since another thread may still be writing through it: install at
// start-up (and in tests), not per request.
void install(LoggerOptions options);

// The colour decision for standard error: NO_COLOR (set and non-empty) switches colour off; otherwise
// CLICOLOR_FORCE (set, non-empty and not "0") switches it on; otherwise CLICOLOR=0 switches it off;
// otherwise colour is on when standard error is a terminal whose TERM is not "dumb".
bool colour_wanted_for_stderr();
bool colour_wanted(const char* no_color, const char* clicolor_force, const char* clicolor, const char* term,
                   bool is_terminal);

// One whole record: "[T] message\n", every line break of the message followed by " | "; every other
// C0 control character, DEL, C1 control (U+0080-U+009F), bidi control (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) and the separators U+2028 and U+2029 written as \u{hex} (ESC as
// \u{1b}, a tab as \u{9}, CSI as \u{9b}); every byte that is not part of well-formed UTF-8 written
// as \x and two hex digits (\xff).
std::string format_record(Level level, std::string_view message, bool colour);

bool enabled(Level level) noexcept;
// Writes the record whole, never mixed with a record of another thread; on a non-blocking descriptor
// it waits until the descriptor takes the rest.
void write(Level level, std::string_view target, std::string_view message);

namespace detail {
struct Logger;

// Formats the message straight into the record, so it is formatted once and never copied.
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void format_and_write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    vwrite(level, target, format, fmt::make_format_args(args...));
}
}  // namespace detail

// Records that leave together: each is checked against the threshold and formatted as a single record
// would be, and all go out in order with one write when the batch is flushed or destroyed, so no
// record of another thread comes between them. A sink gets them one by one, in order, at the flush.
// The batch keeps to the logger installed when it was made. Flush it before sending what the records
// tell of, when they have to come first.
class Batch {
public:
    Batch() noexcept;
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    bool enabled(Level level) const noexcept { return static_cast<std::uint8_t>(level) <= threshold_; }

    template <typename... Args>
    void add(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
        vadd(level, target, format, fmt::make_format_args(args...));
    }

    bool empty() const noexcept { return records_.empty() && for_sink_.empty(); }
    void flush();

private:
    struct SinkRecord {
        Level level;
        std::string target;
        std::string message;
    };

    void vadd(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

    const detail::Logger* logger_;
    std::uint8_t threshold_;
    std::string records_;
    std::vector<SinkRecord> for_sink_;
};

}  // namespace tarnwick::log

// The arguments are formatted only when the level passes the threshold.
#define TW_LOG(level, target, ...)                                                 \
    do {                                                                           \
        if (::tarnwick::log::enabled(level)) {                                     \
            ::tarnwick::log::detail::format_and_write(level, target, __VA_ARGS__); \
        }                                                                          \
    } while (false)

#define TW_ERROR(target, ...) TW_LOG(::tarnwick::log::Level::Error, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwick::log::Level::Warn, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwick::log::Level::Info, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwick::log::Level::Debug, target, __VA_ARGS__)
#define TW_TRACE(target, ...) TW_LOG(::tarnwick::log::Level::Trace, target, __VA_ARGS__)

// The same into a log::Batch: formatted only when the level passes.
#define TW_BATCH_LOG(batch, level, target, ...)        \
    do {                                               \
        ::tarnwick::log::Batch& tw_batch_ = (batch);   \
        if (tw_batch_.enabled(level)) {                \
            tw_batch_.add(level, target, __VA_ARGS__); \
        }                                              \
    } while (false)

#define TW_BATCH_ERROR(batch, target, ...) TW_BATCH_LOG(batch, ::tarnwick::log::Level::Error, target, __VA_ARGS__)
#define TW_BATCH_WARN(batch, target, ...) TW_BATCH_LOG(batch, ::tarnwick::log::Level::Warn, target, __VA_ARGS__)
#define TW_BATCH_INFO(batch, target, ...) TW_BATCH_LOG(batch, ::tarnwick::log::Level::Info, target, __VA_ARGS__)
#define TW_BATCH_DEBUG(batch, target, ...) TW_BATCH_LOG(batch, ::tarnwick::log::Level::Debug, target, __VA_ARGS__)
#define TW_BATCH_TRACE(batch, target, ...) TW_BATCH_LOG(batch, ::tarnwick::log::Level::Trace, target, __VA_ARGS__)
