#include "networking/sysctl.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::networking {

namespace {

UniqueFd open_setting(const std::filesystem::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        throw os_error(errno);
    }
    return fd;
}

std::string read_setting(const std::filesystem::path& path) {
    const auto fd = open_setting(path, O_RDONLY);
    std::string text;
    std::array<char, 64> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        if (got == 0) {
            return text;
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

void write_setting(const std::filesystem::path& path, std::string_view text) {
    const auto fd = open_setting(path, O_WRONLY);
    while (!text.empty()) {
        const ssize_t put = ::write(fd.get(), text.data(), text.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno);
        }
        if (put == 0) {
            throw os_error(EIO);
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace

std::string read_sysctl(const std::filesystem::path& path) { return read_setting(path); }

void write_sysctl(const std::filesystem::path& path, std::string_view text) { write_setting(path, text); }

bool ensure_sysctl_enabled(const std::filesystem::path& path) {
    if (text::trim(read_setting(path)) == "1") {
        return false;
    }
    write_setting(path, "1\n");
    return true;
}

}  // namespace tarnwick::networking
