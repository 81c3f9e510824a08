/*
 * Switches IP forwarding on inside a named namespace, on the calling thread. Both public functions
 * share one helper: it enters the namespace through its fd, enables the given sysctl file under an
 * error context, and leaves the namespace when the entry goes out of scope on return.
 */
#include "networking/namespace_network_forwarding.hpp"

#include <fmt/format.h>
#include <optional>

#include "common/error.hpp"
#include "networking/sysctl.hpp"

namespace tarnwick::networking {

namespace {

void ensure_forwarding(const NamedNamespace& netns, std::string_view namespace_name, const char* setting,
                       const char* family_name) {
    std::optional<NamespaceEntry> entry;
    try {
        // The entry is emplaced into an optional so that only entering sits inside the try, while
        // the entry lives on for the sysctl write. An entry failure is re-thrown naming the
        // namespace.
        entry.emplace(netns.fd());
    } catch (const Error& error) {
        throw Error(fmt::format("cannot enter namespace {}: {}", namespace_name, error.inline_text()));
    }
    with_context(
        fmt::format("cannot enable {} forwarding inside namespace {} (need root?)", family_name, namespace_name),
        [&] { ensure_sysctl_enabled(setting); });
}

}  // namespace

void ensure_namespace_ipv4_forwarding(const NamedNamespace& netns, std::string_view namespace_name) {
    ensure_forwarding(netns, namespace_name, "/proc/sys/net/ipv4/ip_forward", "IPv4");
}

void ensure_namespace_ipv6_forwarding(const NamedNamespace& netns, std::string_view namespace_name) {
    ensure_forwarding(netns, namespace_name, "/proc/sys/net/ipv6/conf/all/forwarding", "IPv6");
}

}  // namespace tarnwick::networking
