/*
 * Reads /proc to identify network namespaces by the device and inode of their nsfs file. It lists
 * every process with its process group and whether it is in a wanted namespace, and tells whether
 * a process is already dying. Each per-process read allows for the process vanishing between
 * listing and reading: such a process gives none or false, or is skipped.
 */
#include "networking/namespace_processes.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::networking {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Only a whole positive decimal name counts as a PID. "self", "12a" and "0" give none, and "-1"
// parses but fails the pid <= 0 test.
std::optional<pid_t> pid_of(std::string_view name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// The kernel's PF_EXITING in the flags of /proc/PID/stat.
constexpr unsigned long kExitingFlag = 0x4;

std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
    // An open or read failure is treated as the process having gone.
    const UniqueFd fd(::open(fmt::format("/proc/{}/{}", pid, name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    try {
        return fd_io::read_all(fd.get());
    } catch (const Error&) {
        return std::nullopt;  // gone meanwhile
    }
}

// The ninth field of /proc/PID/stat, counted after the command name, which may hold anything.
bool exiting(const std::string& stat) {
    // The last ')' is searched for, since the command name may itself contain ')' or spaces. State
    // is field 3 and flags field 9. For "12 (a) b) S 1 12 12 0 -1 4194560", the loop skips S
    // through -1 and reads 4194560 (0x400100), which lacks bit 0x4, so the process is not exiting.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::string_view rest = std::string_view(stat).substr(close + 1);
    for (int field = 3; field < 9; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
    }
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    unsigned long flags = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), flags);
    // Flags that are missing or not a number give false.
    return error == std::errc{} && end != rest.data() && (flags & kExitingFlag) != 0;
}

// SIGKILL in the pending mask of one "SigPnd:" or "ShdPnd:" line of /proc/PID/status.
bool kill_pending(const std::string& status, std::string_view key) {
    // The key begins with a newline, so it matches only at the start of a line. The mask is hex,
    // and SIGKILL (9) is bit 8: a mask of 0000000000000100 means a kill is pending.
    const auto at = status.find(key);
    if (at == std::string::npos) {
        return false;
    }
    std::string_view mask = std::string_view(status).substr(at + key.size());
    mask.remove_prefix(std::min(mask.find_first_not_of(" \t"), mask.size()));
    unsigned long long bits = 0;
    const auto [end, error] = std::from_chars(mask.data(), mask.data() + mask.size(), bits, 16);
    return error == std::errc{} && end != mask.data() && (bits & (1ULL << (SIGKILL - 1))) != 0;
}

}  // namespace

// The stat flags are checked first, and status is read only if those do not already show an exit.
// Both the thread's own mask and the shared mask count.
bool process_dying(pid_t pid) {
    if (const auto stat = read_proc_file(pid, "stat"); stat && exiting(*stat)) {
        return true;
    }
    const auto status = read_proc_file(pid, "status");
    return status && (kill_pending(*status, "\nSigPnd:") || kill_pending(*status, "\nShdPnd:"));
}

// The device and inode of the file identify the namespace, so two paths to one namespace compare
// equal. A failed stat throws.
NamespaceId namespace_id(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw os_error(errno);
    }
    return {info.st_dev, info.st_ino};
}

std::optional<NamespaceId> process_namespace(pid_t pid) {
    struct stat info {};
    // stat follows the /proc link to the namespace's nsfs file. Any failure gives none.
    if (::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &info) != 0) {
        return std::nullopt;
    }
    return NamespaceId{info.st_dev, info.st_ino};
}

std::vector<ScannedProcess> scan_processes(const NamespaceId& wanted) {
    // Failing to open /proc throws. Failures for single entries never do.
    UniqueDir proc(::opendir("/proc"));
    if (!proc) {
        throw os_error_context("cannot read /proc", errno);
    }
    std::vector<ScannedProcess> found;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = pid_of(entry->d_name);
        if (!pid) {
            continue;
        }
        const auto netns = process_namespace(*pid);
        // A process whose group cannot be read, or whose namespace cannot be read, is left out. A
        // group of 0 is kept.
        const pid_t group = ::getpgid(*pid);
        if (!netns || group < 0) {
            continue;
        }
        // inside is set only when both device and inode match the wanted namespace.
        found.push_back({*pid, group, *netns == wanted});
    }
    return found;
}

}  // namespace tarnwick::networking
