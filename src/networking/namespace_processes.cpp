#include "networking/namespace_processes.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fmt/format.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"

namespace tarnwick::networking {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

std::optional<pid_t> pid_of(std::string_view name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

NamespaceId namespace_id(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw os_error(errno);
    }
    return {info.st_dev, info.st_ino};
}

std::optional<NamespaceId> process_namespace(pid_t pid) {
    struct stat info {};
    if (::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &info) != 0) {
        return std::nullopt;
    }
    return NamespaceId{info.st_dev, info.st_ino};
}

std::vector<ScannedProcess> scan_processes(const NamespaceId& wanted) {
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
        const pid_t group = ::getpgid(*pid);
        if (!netns || group < 0) {
            continue;
        }
        found.push_back({*pid, group, *netns == wanted});
    }
    return found;
}

}  // namespace tarnwick::networking
