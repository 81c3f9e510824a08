/*
 * Tests write_all and read_all on raw descriptors: large transfers through a pipe arrive whole,
 * and failed calls throw an Error carrying the system's description and number.
 */
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::fd_io {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Returns the inline text of a thrown Error, or "no error" if fn returns normally; other
// exceptions pass through.
std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& error) {
        return error.inline_text();
    }
    return "no error";
}

// Several times a pipe's capacity: both sides have to loop over partial transfers.
TEST(FdIoTest, LargeTextCrossesAPipeWhole) {
    // 1 MiB, several times a pipe's capacity; the i*131 % 251 pattern makes a lost or reordered
    // chunk show up as a mismatch.
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>(i * 131 % 251);
    }
    Pipe pipe = make_pipe();
    // The write end moves into the thread's lambda and is closed when the thread is done with it,
    // which gives read_all its end of file.
    std::thread writer([&text, fd = std::move(pipe.write)] { write_all(fd.get(), text); });
    const std::string read = read_all(pipe.read.get());
    writer.join();
    EXPECT_EQ(read.size(), text.size());
    EXPECT_TRUE(read == text);
    EXPECT_EQ(read_all(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get()), "");
}

TEST(FdIoTest, FailuresCarryTheSystemsError) {
    // SIGPIPE is ignored so that writing to a pipe with no reader fails with EPIPE instead of
    // ending the process; the earlier handler is restored afterwards.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    Pipe pipe = make_pipe();
    pipe.read.reset();
    EXPECT_EQ(error_text([&] { write_all(pipe.write.get(), "x"); }), "Broken pipe (os error 32)");
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(error_text([] { read_all(-1); }), "Bad file descriptor (os error 9)");
    const UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(error_text([&] { read_all(directory.get()); }), "Is a directory (os error 21)");
    // A directory opened read-only cannot be written, which gives EBADF.
    EXPECT_EQ(error_text([&] { write_all(directory.get(), "x"); }), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace tarnwick::fd_io
