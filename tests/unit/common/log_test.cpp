#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/ioctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::log {
namespace {

TEST(LogFormatTest, PlainRecords) {
    struct Case {
        Level level;
        std::string message;
        std::string record;
    };
    const Case cases[] = {
        {Level::Error, "boom", "[E] boom\n"},
        {Level::Warn, "app=x exited with code=0", "[W] app=x exited with code=0\n"},
        {Level::Info, "loaded 1 apps", "[*] loaded 1 apps\n"},
        {Level::Debug, "verbosity level set to 1", "[D] verbosity level set to 1\n"},
        {Level::Trace, "t", "[T] t\n"},
        {Level::Error, "nft failed\nError: line 1\nmore", "[E] nft failed\n | Error: line 1\n | more\n"},
        {Level::Info, "trailing\n", "[*] trailing\n | \n"},
        {Level::Info, "", "[*] \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(format_record(c.level, c.message, false), c.record);
    }
}

TEST(LogFormatTest, ColouredRecordKeepsMessageUncoloured) {
    EXPECT_EQ(format_record(Level::Error, "a\nb", true),
              "\x1b[1;34m[\x1b[0m\x1b[1;31mE\x1b[0m\x1b[1;34m]\x1b[0m a\n\x1b[1;37m | \x1b[0mb\n");
    EXPECT_NE(format_record(Level::Warn, "w", true).find("\x1b[1;33mW"), std::string::npos);
    EXPECT_NE(format_record(Level::Info, "i", true).find("\x1b[1;32m*"), std::string::npos);
    EXPECT_NE(format_record(Level::Debug, "d", true).find("\x1b[1;32mD"), std::string::npos);
    EXPECT_NE(format_record(Level::Trace, "t", true).find("\x1b[1;35mT"), std::string::npos);
}

TEST(LogColourTest, EnvironmentPrecedence) {
    struct Case {
        const char* no_color;
        const char* force;
        const char* clicolor;
        const char* term;
        bool tty;
        bool colour;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "xterm", true, true},
        {nullptr, nullptr, nullptr, "xterm", false, false},
        {nullptr, nullptr, nullptr, "dumb", true, false},
        {"1", nullptr, nullptr, "xterm", true, false},
        {"", nullptr, nullptr, "xterm", true, true},  // empty NO_COLOR does not count
        {nullptr, "1", nullptr, "xterm", false, true},
        {nullptr, "0", nullptr, "xterm", false, false},
        {"1", "1", nullptr, "xterm", true, false},  // NO_COLOR wins over the force
        {nullptr, nullptr, "0", "xterm", true, false},
        {nullptr, "1", "0", "xterm", false, true},  // the force wins over CLICOLOR=0
        {nullptr, nullptr, "1", "xterm", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.no_color ? c.no_color : "-") << " " << (c.force ? c.force : "-")
                                          << " " << (c.clicolor ? c.clicolor : "-") << " " << c.tty);
        EXPECT_EQ(colour_wanted(c.no_color, c.force, c.clicolor, c.term, c.tty), c.colour);
    }
}

TEST(LogThresholdTest, VerbosityAloneSetsThreshold) {
    EXPECT_EQ(threshold_for_verbosity(0), Level::Info);
    EXPECT_EQ(threshold_for_verbosity(1), Level::Debug);
    EXPECT_EQ(threshold_for_verbosity(2), Level::Trace);
    EXPECT_EQ(threshold_for_verbosity(3), Level::Trace);
}

struct CountsFormatting {
    std::atomic<int>* calls;
};

}  // namespace
}  // namespace tarnwick::log

template <>
struct fmt::formatter<tarnwick::log::CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(const tarnwick::log::CountsFormatting& value, fmt::format_context& ctx) const {
        ++*value.calls;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace tarnwick::log {
namespace {

TEST(LogWriteTest, BelowThresholdIsNotFormatted) {
    std::vector<std::string> seen;
    install({.threshold = Level::Info, .sink = [&](Level, std::string_view, std::string_view m) {
                 seen.emplace_back(m);
             }});
    std::atomic<int> calls{0};
    TW_DEBUG(target::core, "x {}", CountsFormatting{&calls});
    TW_TRACE(target::dns, "x {}", CountsFormatting{&calls});
    EXPECT_EQ(calls.load(), 0);
    TW_INFO(target::core, "x {}", CountsFormatting{&calls});
    TW_ERROR(target::api, "e");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"x counted", "e"}));
    install({.threshold = Level::Info, .fd = -1});
}

// A pipe whose reader collects everything until the write end is closed.
class PipeReader {
public:
    PipeReader() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() {
        close_write_end();
        if (reader_.joinable()) {
            reader_.join();
        }
        ::close(read_fd_);
    }

    int write_fd() const { return write_fd_; }
    int read_fd() const { return read_fd_; }

    void start_reading() {
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n = 0;
            while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) {
                    contents_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        });
    }

    // Everything written, once the write end is closed.
    const std::string& finish() {
        close_write_end();
        if (reader_.joinable()) {
            reader_.join();
        }
        return contents_;
    }

private:
    void close_write_end() {
        if (write_fd_ >= 0) {
            ::close(write_fd_);
            write_fd_ = -1;
        }
    }

    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread reader_;
    std::string contents_;
};

// Records below and well above the pipe's atomic size (PIPE_BUF, 4096 bytes), from many threads at
// once into a pipe that is being read, as standard error usually is.
TEST(LogWriteTest, ConcurrentRecordsNeverMixWithinALine) {
    PipeReader pipe;
    pipe.start_reading();
    install({.threshold = Level::Trace, .fd = pipe.write_fd()});
    constexpr int kThreads = 8;
    constexpr int kRecords = 120;
    constexpr std::size_t kSizes[] = {200, 4000, 5000, 70000};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &kSizes] {
            for (int i = 0; i < kRecords; ++i) {
                const std::size_t size = kSizes[static_cast<std::size_t>(i + t) % std::size(kSizes)];
                TW_INFO(target::core, "t={} n={} {}\nsecond", t, size, std::string(size, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    install({.threshold = Level::Info, .fd = -1});
    const std::string& contents = pipe.finish();

    std::istringstream lines(contents);
    std::string line;
    int first_lines = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("[*] t=", 0) == 0) {
            const int t = line[6] - '0';
            const std::size_t size = std::strtoul(line.c_str() + 10, nullptr, 10);
            ASSERT_EQ(line, "[*] t=" + std::to_string(t) + " n=" + std::to_string(size) + " " +
                                std::string(size, static_cast<char>('a' + t)));
            ++first_lines;
            ASSERT_TRUE(std::getline(lines, line));
            ASSERT_EQ(line, " | second");
        } else {
            FAIL() << "mixed line: " << line.substr(0, 80);
        }
    }
    EXPECT_EQ(first_lines, kThreads * kRecords);
}

// A non-blocking standard error that is full: the writer waits and finishes the record, and the next
// record starts on a line of its own.
TEST(LogWriteTest, FullNonBlockingPipeWaitsAndFinishesTheRecord) {
    PipeReader pipe;
    ASSERT_EQ(::fcntl(pipe.write_fd(), F_SETFL, ::fcntl(pipe.write_fd(), F_GETFL) | O_NONBLOCK), 0);
    const int capacity = ::fcntl(pipe.write_fd(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string big(static_cast<std::size_t>(capacity) * 4, 'x');
    install({.threshold = Level::Info, .fd = pipe.write_fd()});
    std::thread writer([&] {
        TW_INFO(target::core, "{}", big);
        TW_INFO(target::core, "after");
    });

    // The first write filled the pipe; only then does anyone read.
    int queued = 0;
    for (int waited_ms = 0; queued < capacity && waited_ms < 10000; ++waited_ms) {
        ASSERT_EQ(::ioctl(pipe.read_fd(), FIONREAD, &queued), 0);
        if (queued < capacity) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(queued, capacity);
    pipe.start_reading();
    writer.join();
    install({.threshold = Level::Info, .fd = -1});

    EXPECT_EQ(pipe.finish(), "[*] " + big + "\n[*] after\n");
}

}  // namespace
}  // namespace tarnwick::log
