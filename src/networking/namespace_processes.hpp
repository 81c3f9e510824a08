#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace tarnwick::networking {

// A network namespace as the kernel names it: the device and inode of its nsfs file.
struct NamespaceId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const NamespaceId&) const = default;
};

// The namespace that `path` (a persisted namespace, or /proc/PID/ns/net) refers to. Fails with the
// system's error.
NamespaceId namespace_id(const std::filesystem::path& path);
// The network namespace of process `pid`; none when it cannot be read (gone, a zombie, no access).
std::optional<NamespaceId> process_namespace(pid_t pid);

// Whether process `pid` is on its way out already: SIGKILL is pending for it, or its exit has begun
// (it may hang there, in an uninterruptible wait or held by a tracer). False when it cannot be read.
bool process_dying(pid_t pid);

struct ScannedProcess {
    pid_t pid = 0;
    pid_t group = 0;      // 0: a group led from outside the caller's PID namespace
    bool inside = false;  // its network namespace is the one scanned for
};

// Every process in /proc whose network namespace and process group can be read, the caller
// included, each marked whether it is in `wanted`. Fails with the system's error when /proc cannot
// be read.
std::vector<ScannedProcess> scan_processes(const NamespaceId& wanted);

}  // namespace tarnwick::networking
