#include "networking/netns.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"

namespace tarnwick::networking {

namespace {

// The calling thread's own namespace; /proc/self would name the main thread's.
constexpr const char* kThreadNetns = "/proc/thread-self/ns/net";

UniqueFd open_or_throw(const char* path, int flags, mode_t mode = 0) {
    UniqueFd fd(::open(path, flags | O_CLOEXEC, mode));
    if (!fd) {
        throw os_error(errno);
    }
    return fd;
}

// Mounts made in the directory must reach mount namespaces created later and vanish from them
// again on removal, or a copy would keep a removed namespace alive; so the directory becomes a
// shared mount point of its own, as iproute2 makes it.
void prepare_run_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        throw os_error(errno);
    }
    bool bound = false;
    while (::mount("", dir.c_str(), "none", MS_SHARED | MS_REC, nullptr) != 0) {
        if (errno != EINVAL || bound) {
            throw os_error(errno);
        }
        if (::mount(dir.c_str(), dir.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) {
            throw os_error(errno);
        }
        bound = true;
    }
}

// Runs on a thread of its own, which ends right after: the new namespace stays alive through the
// mount alone.
int persist_new_namespace(const std::filesystem::path& path) noexcept {
    if (::unshare(CLONE_NEWNET) != 0) {
        return errno;
    }
    if (::mount(kThreadNetns, path.c_str(), "none", MS_BIND, nullptr) != 0) {
        return errno;
    }
    return 0;
}

bool same_file(int a, int b) {
    struct stat first {};
    struct stat second {};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) {
        throw os_error(errno);
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::filesystem::path named_namespace_path(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw Error(fmt::format("invalid namespace name {}", name));
    }
    return std::filesystem::path(NETNS_RUN_DIR) / std::string(name);
}

NamedNamespace::NamedNamespace(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

NamedNamespace NamedNamespace::create(std::string_view name) {
    auto path = named_namespace_path(name);
    prepare_run_dir(std::string(NETNS_RUN_DIR));
    open_or_throw(path.c_str(), O_RDONLY | O_CREAT | O_EXCL);
    int failure = 0;
    try {
        std::thread worker([&] { failure = persist_new_namespace(path); });
        worker.join();
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    if (failure != 0) {
        ::unlink(path.c_str());
        throw os_error(failure);
    }
    return open(name);
}

NamedNamespace NamedNamespace::open(std::string_view name) {
    auto path = named_namespace_path(name);
    auto fd = open_or_throw(path.c_str(), O_RDONLY);
    return NamedNamespace(std::move(path), std::move(fd));
}

void remove_named_namespace(const std::filesystem::path& path) {
    // EINVAL: nothing is mounted there any more, only the file is left.
    if (::umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
        throw os_error(errno);
    }
    if (::unlink(path.c_str()) != 0) {
        throw os_error(errno);
    }
}

NamespaceEntry::NamespaceEntry(int target_fd) {
    auto current = open_or_throw(kThreadNetns, O_RDONLY);
    if (same_file(current.get(), target_fd)) {
        return;
    }
    if (::setns(target_fd, CLONE_NEWNET) != 0) {
        throw os_error(errno);
    }
    origin_ = std::move(current);
}

NamespaceEntry::~NamespaceEntry() {
    if (origin_ && ::setns(origin_.get(), CLONE_NEWNET) != 0) {
        // A runtime thread left in an app's namespace would run every later task there: its
        // sockets, its child processes. Nothing can repair that from here.
        const int error = errno;
        TW_ERROR(log::target::networking, "cannot return thread to its own network namespace: {}",
                 os_error(error).inline_text());
        std::abort();
    }
}

}  // namespace tarnwick::networking
