/*
 * Tests the logger from message text to output: format_record's prefix, continuation marks and
 * escaping, colour_wanted's reading of its arguments, threshold_for_verbosity, and the macros that
 * send records singly or through a Batch to a file descriptor or a sink. PipeReader captures
 * output as one byte stream drained by a thread, and WriteBoundaries captures it as one entry per
 * write call. Each test that calls install ends by installing a logger with threshold Info and fd
 * -1. That way no sink that captures the test's locals by reference, and no descriptor the test is
 * about to close, stays installed.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/log.hpp"

namespace tarnwick::log {
namespace {

// Each record is the level mark in brackets, a space, the message and a newline, with Info marked
// '*'. Every newline inside the message becomes a newline plus ' | '. So "trailing\n" ends with an
// empty continuation line, and the empty message still yields "[*] \n".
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
        {Level::Info, "\nx\n\ny", "[*] \n | x\n | \n | y\n"},
        {Level::Info, "", "[*] \n"},
    };
    for (const auto& c : cases) {
        // The expected record labels any failure, so the failing case can be found in the output.
        SCOPED_TRACE(c.record);
        EXPECT_EQ(format_record(c.level, c.message, false), c.record);
    }
}

// With colour on, only the brackets, the level mark and the ' | ' continuation mark are wrapped in
// escape sequences, and the message text between them is left as given. The find checks pin only
// the sequence in front of each level mark.
TEST(LogFormatTest, ColouredRecordKeepsMessageUncoloured) {
    EXPECT_EQ(format_record(Level::Error, "a\nb", true),
              "\x1b[1;34m[\x1b[0m\x1b[1;31mE\x1b[0m\x1b[1;34m]\x1b[0m a\n\x1b[1;37m | \x1b[0mb\n");
    EXPECT_NE(format_record(Level::Warn, "w", true).find("\x1b[1;33mW"), std::string::npos);
    EXPECT_NE(format_record(Level::Info, "i", true).find("\x1b[1;32m*"), std::string::npos);
    EXPECT_NE(format_record(Level::Debug, "d", true).find("\x1b[1;32mD"), std::string::npos);
    EXPECT_NE(format_record(Level::Trace, "t", true).find("\x1b[1;35mT"), std::string::npos);
}

TEST(LogFormatTest, ControlCharactersAreEscaped) {
    struct Case {
        std::string message;
        std::string record;
    };
    // The NUL case needs the explicit length 3, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"rule \x1b[2J value", "[*] rule \\u{1b}[2J value\n"},
        {std::string("a\0b", 3), "[*] a\\u{0}b\n"},
        {"over\rwrite", "[*] over\\u{d}write\n"},
        {"del\x7f", "[*] del\\u{7f}\n"},
        {"key\tvalue", "[*] key\\u{9}value\n"},
        {"\x01\x1f", "[*] \\u{1}\\u{1f}\n"},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e ~", "[*] caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e ~\n"},
        {"a\x1b\nb\tc\n", "[*] a\\u{1b}\n | b\\u{9}c\n | \n"},
        {"\\u{1b} stays as written", "[*] \\u{1b} stays as written\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(format_record(Level::Info, c.message, false), c.record);
    }
    // Escaping comes before colouring: the escaped byte from the message stays plain text, and the
    // only real escape sequences come from the prefix and the continuation mark.
    EXPECT_EQ(format_record(Level::Error, "a\x1b\nb", true),
              "\x1b[1;34m[\x1b[0m\x1b[1;31mE\x1b[0m\x1b[1;34m]\x1b[0m a\\u{1b}\n\x1b[1;37m | \x1b[0mb\n");
}

// Beyond C0: what a terminal or a viewer would act on, and bytes that are not UTF-8, so that a record
// is always valid UTF-8. The code points next to each escaped range are shown as they are.
TEST(LogFormatTest, C1BidiSeparatorsAndInvalidUtf8AreEscaped) {
    // what names the case in the trace, and shown is the expected text between the "[W] " prefix
    // and the final newline.
    struct Case {
        const char* what;
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"CSI",
         "path=/\xc2\x9b"
         "31m",
         "path=/\\u{9b}31m"},
        {"first and last C1", "\xc2\x80 \xc2\x9f", "\\u{80} \\u{9f}"},
        {"after C1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        {"arabic letter mark", "\xd8\x9c", "\\u{61c}"},
        {"around it", "\xd8\x9b\xd8\x9d", "\xd8\x9b\xd8\x9d"},
        {"LRM and RLM", "\xe2\x80\x8e\xe2\x80\x8f", "\\u{200e}\\u{200f}"},
        {"ZWJ and hyphen", "\xe2\x80\x8d\xe2\x80\x90", "\xe2\x80\x8d\xe2\x80\x90"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u{2028}b\\u{2029}"},
        {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        {"RLO hiding an extension",
         "invoice\xe2\x80\xae"
         "fdp.exe",
         "invoice\\u{202e}fdp.exe"},
        {"around them", "\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"around the isolates", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
        {"raw CSI byte", "path=/\x9b\xff", "path=/\\x9b\\xff"},
        {"lone continuation bytes", "\x80\xbf", "\\x80\\xbf"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"sequence cut short",
         "\xe2\x80"
         "x",
         "\\xe2\\x80x"},
        {"sequence cut short at the end", "x\xf0\x9f\x98", "x\\xf0\\x9f\\x98"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"valid around invalid", "\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\\xff\xc3\xa9"},
        {"line break keeps its mark", "a\xc2\x9b\nb\xff", "a\\u{9b}\n | b\\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Level Warn makes every expected record start with "[W] ".
        EXPECT_EQ(format_record(Level::Warn, c.message, false), "[W] " + c.shown + "\n");
    }
    // In colour both escape forms stay plain text, after the coloured prefix and after the
    // coloured continuation mark.
    EXPECT_EQ(format_record(Level::Info, "\xc2\x9b\n\xff", true),
              "\x1b[1;34m[\x1b[0m\x1b[1;32m*\x1b[0m\x1b[1;34m]\x1b[0m \\u{9b}\n\x1b[1;37m | \x1b[0m\\xff\n");
}

// The scan reads sixteen bytes at a time: a special unit is found at every offset of messages shorter
// than, as long as and longer than a block, also when a sequence straddles two blocks, and the units
// next to the escaped ranges are never taken for one.
TEST(LogFormatTest, EscapesAtEveryOffset) {
    // Each unit is a byte sequence with its expected rendering. The list mixes units that must be
    // escaped with units just beside the escaped ranges that must pass unchanged, plus a four-byte
    // sequence cut to three.
    const struct {
        std::string unit;
        std::string shown;
    } units[] = {
        {std::string(1, '\0'), "\\u{0}"},
        {"\x1f", "\\u{1f}"},
        {"\x7f", "\\u{7f}"},
        {"\n", "\n | "},
        {" ", " "},
        {"~", "~"},
        {"\x80", "\\x80"},
        {"\xff", "\\xff"},
        {"\xc2\x9b", "\\u{9b}"},
        {"\xc2\xa0", "\xc2\xa0"},
        {"\xe2\x80\xae", "\\u{202e}"},
        {"\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
    };
    // The lengths are below one sixteen-byte block, exactly one block, a block and a half, exactly
    // two blocks, and two blocks plus one byte.
    for (const std::size_t length :
         {std::size_t{15}, std::size_t{16}, std::size_t{24}, std::size_t{32}, std::size_t{33}}) {
        for (const auto& u : units) {
            // The unit slides over every offset where it fits whole, so multibyte units also cross
            // a block edge. For example, a four-byte unit at offset 14 of a length-24 message
            // covers bytes 14 to 17.
            for (std::size_t offset = 0; offset + u.unit.size() <= length; ++offset) {
                SCOPED_TRACE(testing::Message() << u.shown << " at " << offset << " of " << length);
                // The 'x' padding keeps the message exactly length bytes long. For that four-byte
                // unit at offset 14 of 24, this leaves 24 - 14 - 4 = 6 trailing x's.
                const std::string after(length - offset - u.unit.size(), 'x');
                const std::string message = std::string(offset, 'x') + u.unit + after;
                const std::string expected = "[*] " + std::string(offset, 'x') + u.shown + after + "\n";
                EXPECT_EQ(format_record(Level::Info, message, false), expected);
            }
        }
    }
}

// The cases pin this order. A non-empty no_color turns colour off before anything else, while an
// empty one is ignored. Next, a force of "1" turns colour on even without a tty, and "0" turns it
// off. Next, a clicolor of "0" turns colour off. Otherwise colour needs a tty and a term other
// than "dumb", and a clicolor of "1" without a tty is not enough.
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
        // A null argument prints as '-', so in the trace an unset value can be told apart from an
        // empty one.
        SCOPED_TRACE(::testing::Message() << (c.no_color ? c.no_color : "-") << " " << (c.force ? c.force : "-") << " "
                                          << (c.clicolor ? c.clicolor : "-") << " " << c.tty);
        EXPECT_EQ(colour_wanted(c.no_color, c.force, c.clicolor, c.term, c.tty), c.colour);
    }
}

// Each verbosity step lowers the threshold by one level until Trace: 0 gives Info, 1 gives Debug,
// and 2 or more give Trace.
TEST(LogThresholdTest, VerbosityAloneSetsThreshold) {
    EXPECT_EQ(threshold_for_verbosity(0), Level::Info);
    EXPECT_EQ(threshold_for_verbosity(1), Level::Debug);
    EXPECT_EQ(threshold_for_verbosity(2), Level::Trace);
    EXPECT_EQ(threshold_for_verbosity(3), Level::Trace);
}

// A format argument that counts, through the counter it points to, each time fmt actually formats
// it. The counter belongs to the test and must outlive every log call that receives the value.
struct CountsFormatting {
    std::atomic<int>* calls;
};

}  // namespace
}  // namespace tarnwick::log

// Formats the value as the text "counted" and bumps the counter, so a test can check both the
// record text and how many times formatting ran. Deriving from the string_view formatter reuses
// its parsing and output.
template <>
struct fmt::formatter<tarnwick::log::CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(const tarnwick::log::CountsFormatting& value, fmt::format_context& ctx) const {
        ++*value.calls;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace tarnwick::log {
namespace {

// With threshold Info, the Debug and Trace macros must skip formatting altogether, so the counter
// stays 0, while the Info call formats once. The sink receives the message alone, without the
// level prefix.
TEST(LogWriteTest, BelowThresholdIsNotFormatted) {
    std::vector<std::string> seen;
    install(
        {.threshold = Level::Info, .sink = [&](Level, std::string_view, std::string_view m) { seen.emplace_back(m); }});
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
    // The write end is closed before the join because the reader leaves its loop only when read
    // returns 0 at end of file, and that needs every write end closed.
    ~PipeReader() {
        close_write_end();
        if (reader_.joinable()) {
            reader_.join();
        }
        ::close(read_fd_);
    }

    int write_fd() const { return write_fd_; }
    int read_fd() const { return read_fd_; }

    // Call at most once: assigning a new thread to a reader_ that is still joinable calls
    // std::terminate.
    void start_reading() {
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n = 0;
            // Reads until end of file or an error other than EINTR, and an interrupted read is
            // retried. Only this thread touches contents_ until finish joins it, so no lock is
            // needed.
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
    // Setting write_fd_ to -1 lets finish and the destructor both call this without closing the
    // descriptor twice.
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
// once into a pipe that is being read, as standard error usually is. Odd threads send theirs in
// batches of three, which must arrive whole and side by side.
TEST(LogWriteTest, ConcurrentRecordsAndBatchesNeverMix) {
    PipeReader pipe;
    // The reader must be running before any thread logs. Otherwise records larger than what the
    // pipe can hold would block the writers with nobody draining the pipe.
    pipe.start_reading();
    install({.threshold = Level::Trace, .fd = pipe.write_fd()});
    constexpr int kThreads = 8;
    constexpr int kRecords = 120;
    constexpr int kPerBatch = 3;
    // The sizes sit below PIPE_BUF, just under and just over 4096, and at 70000, which also
    // exceeds the reader's 65536-byte buffer.
    constexpr std::size_t kSizes[] = {200, 4000, 5000, 70000};
    // size_of rotates through kSizes by i + t, so every thread writes every size and neighbouring
    // threads write different sizes at the same moment. For example, t = 3 and i = 2 give index 5
    // % 4 = 1, a 4000-byte body. The check below recomputes the same value.
    const auto size_of = [&](int t, int i) { return kSizes[static_cast<std::size_t>(i + t) % std::size(kSizes)]; };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &size_of] {
            for (int i = 0; i < kRecords;) {
                if (t % 2 == 0) {
                    // The body repeats the letter 'a' + t, so a byte from another thread inside a
                    // line breaks the exact comparison below.
                    TW_INFO(target::core, "t={} i={:03} {}\nsecond", t, i,
                            std::string(size_of(t, i), static_cast<char>('a' + t)));
                    ++i;
                    continue;
                }
                Batch batch;
                // The inner loop advances the outer i, so each batch holds i, i+1 and i+2. Because
                // 120 divides by 3, no batch runs past kRecords, and the batch is written when it
                // leaves scope at the end of the loop body.
                for (int end = i + kPerBatch; i < end; ++i) {
                    TW_BATCH_INFO(batch, target::core, "t={} i={:03} {}\nsecond", t, i,
                                  std::string(size_of(t, i), static_cast<char>('a' + t)));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Moving the logger off the pipe first means no later log call writes to the descriptor that
    // finish is about to close.
    install({.threshold = Level::Info, .fd = -1});
    const std::string& contents = pipe.finish();

    std::istringstream lines(contents);
    std::string line;
    std::vector<int> next(kThreads, 0);
    int previous_thread = -1;
    int records = 0;
    // Each record must show as its first line followed by " | second". next holds the i that each
    // thread's next record must carry, so one thread's records must arrive in order. line[6] is
    // the single thread digit right after "[*] t=", since kThreads is 8.
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("[*] t=", 0), 0U) << "mixed line: " << line.substr(0, 80);
        const int t = line[6] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        const int i = next[static_cast<std::size_t>(t)]++;
        ASSERT_EQ(line,
                  fmt::format("[*] t={} i={:03} {}", t, i, std::string(size_of(t, i), static_cast<char>('a' + t))));
        // Inside an odd thread's batch, every record except the first (i not a multiple of 3) must
        // follow a record of the same thread directly. previous_thread is set only after a
        // record's second line has been read.
        if (t % 2 == 1 && i % kPerBatch != 0) {
            ASSERT_EQ(previous_thread, t) << "a batch was split at t=" << t << " i=" << i;
        }
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line, " | second");
        previous_thread = t;
        ++records;
    }
    // 8 threads times 120 records gives 960 records.
    EXPECT_EQ(records, kThreads * kRecords);
}

// A non-blocking standard error that is full: the writer waits and finishes the record, and the next
// record starts on a line of its own.
TEST(LogWriteTest, FullNonBlockingPipeWaitsAndFinishesTheRecord) {
    PipeReader pipe;
    // Reading the flags with F_GETFL first adds O_NONBLOCK to them instead of replacing them. On
    // the full pipe, a plain write then fails with EAGAIN instead of blocking.
    ASSERT_EQ(::fcntl(pipe.write_fd(), F_SETFL, ::fcntl(pipe.write_fd(), F_GETFL) | O_NONBLOCK), 0);
    // F_GETPIPE_SZ gives the pipe's capacity in bytes on Linux, and the message is four times that
    // size, so it cannot fit in one go.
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
    // Polls FIONREAD once a millisecond, for about ten seconds at most, until the pipe holds
    // capacity bytes, which shows the writer has filled it and is waiting on the rest.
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

    // The second record starts right after the first record's newline, which shows the first was
    // finished whole before the second began.
    EXPECT_EQ(pipe.finish(), "[*] " + big + "\n[*] after\n");
}

// A socket that keeps the boundaries of every write(2) it is given.
class WriteBoundaries {
public:
    WriteBoundaries() {
        // With SOCK_SEQPACKET each send arrives as one message and each recv returns at most one,
        // so take can tell a single write from several writes carrying the same bytes.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
    }
    WriteBoundaries(const WriteBoundaries&) = delete;
    WriteBoundaries& operator=(const WriteBoundaries&) = delete;
    ~WriteBoundaries() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    int write_fd() const { return fds_[1]; }

    // One entry per write made so far.
    std::vector<std::string> take() {
        std::vector<std::string> writes;
        char buffer[65536];
        ssize_t n = 0;
        // MSG_DONTWAIT makes recv return -1 rather than wait once no message is queued, which ends
        // the loop.
        while ((n = ::recv(fds_[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            writes.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return writes;
    }

private:
    // take reads from fds_[0], and fds_[1] is the end given to the logger.
    int fds_[2] = {-1, -1};
};

// The same records, once one by one and once in a batch: the batch holds them until it ends, then
// sends exactly the bytes of the single records in one write.
TEST(LogBatchTest, OneWriteWithTheBytesOfSingleRecords) {
    struct Entry {
        Level level;
        std::string_view message;
    };
    // The Debug and Trace entries fall below threshold Info, so only three of the five produce
    // records. Each message is followed by the counting argument, whose text "counted" ends every
    // record, including the one with an empty message.
    const Entry entries[] = {
        {Level::Info, "dns packet received proto=udp size=40 "},
        {Level::Debug, "below the threshold "},
        {Level::Warn, "two\nlines\n"},
        {Level::Trace, "below as well "},
        {Level::Error, ""},
    };
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        WriteBoundaries out;
        install({.threshold = Level::Info, .colour = colour, .fd = out.write_fd()});
        std::atomic<int> calls{0};
        for (const auto& e : entries) {
            TW_LOG(e.level, target::dns, "{}{}", e.message, CountsFormatting{&calls});
        }
        const std::vector<std::string> singles = out.take();
        // Outside a batch, each record passing the threshold is its own write.
        ASSERT_EQ(singles.size(), 3U);
        EXPECT_EQ(singles[0], format_record(Level::Info, "dns packet received proto=udp size=40 counted", colour));
        EXPECT_EQ(singles[1], format_record(Level::Warn, "two\nlines\ncounted", colour));
        EXPECT_EQ(singles[2], format_record(Level::Error, "counted", colour));
        {
            Batch batch;
            for (const auto& e : entries) {
                TW_BATCH_LOG(batch, e.level, target::dns, "{}{}", e.message, CountsFormatting{&calls});
            }
            // While the batch is open nothing reaches the socket.
            EXPECT_TRUE(out.take().empty());
        }
        // The count is 3 from the single records plus 3 from the batch, because the four entries
        // below the threshold were never formatted.
        EXPECT_EQ(calls.load(), 6);
        // Once the batch has left scope, exactly one write holds the three single records end to
        // end.
        EXPECT_EQ(out.take(), std::vector<std::string>{singles[0] + singles[1] + singles[2]});
    }
    install({.threshold = Level::Info, .fd = -1});
}

// With a sink, flush makes one sink call per batched record, in order, passing the level, the
// target name and the raw message rather than a formatted record. Records added after flush arrive
// when the batch is destroyed, and the flushed ones are not sent again, so seen ends with three
// entries.
TEST(LogBatchTest, SinkGetsEachRecordInOrderAtTheFlush) {
    std::vector<std::string> seen;
    install({.threshold = Level::Info, .sink = [&](Level level, std::string_view target, std::string_view message) {
                 seen.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
             }});
    {
        Batch batch;
        TW_BATCH_INFO(batch, target::dns, "query {}", 1);
        TW_BATCH_DEBUG(batch, target::dns, "hidden");
        TW_BATCH_WARN(batch, target::api, "a\nb");
        EXPECT_TRUE(seen.empty());
        batch.flush();
        // The expected text shows Info as 3, Warn as 2 and Error as 1 once cast to int. It also
        // shows target::dns named tarnwick_core::dns and target::core named plain tarnwick_core.
        EXPECT_EQ(seen, (std::vector<std::string>{"3 tarnwick_core::dns query 1", "2 tarnwick_core::api a\nb"}));
        TW_BATCH_ERROR(batch, target::core, "last");
    }
    EXPECT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen.back(), "1 tarnwick_core last");
    install({.threshold = Level::Info, .fd = -1});
}

// Tests replace the logger while threads of the code under test still log: a record or a batch keeps
// to the logger it started with, and nothing it uses is freed under it.
TEST(LogWriteTest, ReinstallWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    const auto count = [&](Level, std::string_view, std::string_view) { ++seen; };
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop, t] {
            // Each writer makes at least 100 iterations and keeps going until stop is set, so
            // writers are logging throughout the reinstall rounds.
            for (int i = 0; !stop.load() || i < 100; ++i) {
                if (t % 2 == 0) {
                    TW_INFO(target::core, "record {}", i);
                } else {
                    Batch batch;
                    TW_BATCH_INFO(batch, target::core, "batched {}", i);
                    TW_BATCH_INFO(batch, target::core, "batched {}", i + 1);
                }
            }
        });
    }
    // Until the writers have surely been caught in the middle a few times.
    for (int round = 0; round < 200 || seen.load() < 1000; ++round) {
        // Alternates between a counting sink and a logger with no descriptor. There are at least
        // 200 rounds, and the loop continues until the sink has counted 1000 records, so records
        // land under both loggers many times.
        if (round % 2 == 0) {
            install({.threshold = Level::Info, .sink = count});
        } else {
            install({.threshold = Level::Info, .fd = -1});
        }
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    // By now every writer has joined, and this reinstall removes count, which captures seen by
    // reference, before seen goes out of scope.
    install({.threshold = Level::Info, .fd = -1});
}

// What reaches the descriptor: single records and batches alike.
TEST(LogWriteTest, WrittenRecordsShowControlCharactersEscaped) {
    PipeReader pipe;
    pipe.start_reading();
    install({.threshold = Level::Info, .fd = pipe.write_fd()});
    // The value mixes a control byte, the two-byte sequence treated as C1 above and a byte that is
    // not UTF-8, so all three escape forms appear.
    const std::string value = "\x1b[2J\xc2\x9b\xff";
    TW_ERROR(target::api_error, "bad value {}", value);
    // A literal message given straight to write is escaped too, not only formatted arguments.
    write(Level::Warn, target::api, "plain \x1b[0m");
    {
        Batch batch;
        TW_BATCH_INFO(batch, target::dns, "batched {}", value);
    }
    install({.threshold = Level::Info, .fd = -1});
    EXPECT_EQ(pipe.finish(),
              "[E] bad value \\u{1b}[2J\\u{9b}\\xff\n[W] plain \\u{1b}[0m\n"
              "[*] batched \\u{1b}[2J\\u{9b}\\xff\n");
}

}  // namespace
}  // namespace tarnwick::log
