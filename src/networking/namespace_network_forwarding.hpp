#pragma once

#include <string_view>

#include "networking/netns.hpp"

namespace tarnwick::networking {

// Turns IPv4 (IPv6) forwarding on inside `netns`, which is named `namespace_name`: the calling
// thread enters the namespace, reads the setting, writes "1\n" only when it is not "1", and
// returns, all synchronously. Fails with "cannot enable IPv4 forwarding inside namespace {} (need
// root?)" over the system's error, or with the message "cannot enter namespace {}: {}".
void ensure_namespace_ipv4_forwarding(const NamedNamespace& netns, std::string_view namespace_name);
void ensure_namespace_ipv6_forwarding(const NamedNamespace& netns, std::string_view namespace_name);

}  // namespace tarnwick::networking
