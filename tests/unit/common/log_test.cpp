#include "common/log.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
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

TEST(LogWriteTest, ConcurrentRecordsNeverMixWithinALine) {
    char path[] = "/tmp/tarnwick-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    install({.threshold = Level::Trace, .fd = fd});
    constexpr int kThreads = 8;
    constexpr int kRecords = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string payload(200, static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i) {
                TW_INFO(target::core, "t={} {}\nsecond", t, payload);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    install({.threshold = Level::Info, .fd = -1});

    std::string contents;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    std::istringstream lines(contents);
    std::string line;
    int first_lines = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("[*] t=", 0) == 0) {
            const int t = line[6] - '0';
            ASSERT_EQ(line, "[*] t=" + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t)));
            ++first_lines;
            ASSERT_TRUE(std::getline(lines, line));
            ASSERT_EQ(line, " | second");
        } else {
            FAIL() << "mixed line: " << line.substr(0, 80);
        }
    }
    EXPECT_EQ(first_lines, kThreads * kRecords);
}

}  // namespace
}  // namespace tarnwick::log
