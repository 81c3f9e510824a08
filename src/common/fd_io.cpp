/*
 * Blocking loops over read and write that keep going until end of file or until every byte is out,
 * retrying interrupted calls and turning any other failure into os_error with the current errno.
 */
#include "common/fd_io.hpp"

#include <array>
#include <cerrno>
#include <unistd.h>

#include "common/error.hpp"

namespace tarnwick::fd_io {

std::string read_all(int fd) {
    std::string data;
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        // A write that accepts nothing would otherwise loop forever, so it is reported as EIO.
        if (put == 0) {
            throw os_error(EIO);
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace tarnwick::fd_io
