/*
 * Reads and writes kernel settings as text files. Each call opens the file anew with close-on-exec
 * and closes it when the call ends.
 */
#include "networking/sysctl.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd_io.hpp"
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
    // The temporary descriptor lives until the end of the full statement, so it is closed only
    // after read_all returns.
    return fd_io::read_all(open_setting(path, O_RDONLY).get());
}

void write_setting(const std::filesystem::path& path, std::string_view text) {
    fd_io::write_all(open_setting(path, O_WRONLY).get(), text);
}

}  // namespace

std::string read_sysctl(const std::filesystem::path& path) { return read_setting(path); }

void write_sysctl(const std::filesystem::path& path, std::string_view text) { write_setting(path, text); }

bool ensure_sysctl_enabled(const std::filesystem::path& path) {
    // Trimming lets the newline-ended text of a /proc/sys file count as set; any other value, such
    // as "0", is overwritten.
    if (text::trim(read_setting(path)) == "1") {
        return false;
    }
    write_setting(path, "1\n");
    return true;
}

}  // namespace tarnwick::networking
