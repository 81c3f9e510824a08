#pragma once

#include <filesystem>
#include <string_view>

#include "common/unique_fd.hpp"

namespace tarnwick::networking {

// Named network namespaces live as bind mounts on files in this directory, as iproute2 keeps them.
inline constexpr std::string_view NETNS_RUN_DIR = "/var/run/netns";

// The file under NETNS_RUN_DIR that persists `name`. Throws "invalid namespace name {}" for a
// name that would leave the directory.
std::filesystem::path named_namespace_path(std::string_view name);

// A persisted network namespace, held open: its file and a descriptor on it.
class NamedNamespace {
public:
    // Creates a new network namespace and persists it as `name`. A short-lived thread of its own
    // unshares and bind-mounts its namespace, so no other thread ever changes namespace. Fails
    // with the system's error when the name is taken.
    static NamedNamespace create(std::string_view name);
    // Opens the file that persists `name`. Fails with the system's error.
    static NamedNamespace open(std::string_view name);

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }

private:
    NamedNamespace(std::filesystem::path path, UniqueFd fd);

    std::filesystem::path path_;
    UniqueFd fd_;
};

// Detaches the mount at `path` and deletes the file. A file whose mount is gone already (left by a
// crash) is deleted all the same. The namespace itself lives on while anything still holds it.
void remove_named_namespace(const std::filesystem::path& path);

// Moves the calling thread into the network namespace of `target_fd` for the lifetime of this
// object and back when it is dropped; when the thread is there already it changes nothing. Use it
// only around synchronous work, never across a wait. Fails with the system's error.
class NamespaceEntry {
public:
    explicit NamespaceEntry(int target_fd);
    ~NamespaceEntry();
    NamespaceEntry(const NamespaceEntry&) = delete;
    NamespaceEntry& operator=(const NamespaceEntry&) = delete;

    // Whether the thread had to change namespace.
    bool switched() const noexcept { return static_cast<bool>(origin_); }

private:
    UniqueFd origin_;
};

}  // namespace tarnwick::networking
