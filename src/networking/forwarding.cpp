/*
 * Enables IPv4 or IPv6 forwarding by reading the matching /proc/sys file on a blocking executor.
 * It writes "1\n" only when the file does not already read 1, and logs only when a write happened.
 */
#include "networking/forwarding.hpp"

#include <fmt/format.h>
#include <string_view>

#include "async/run_blocking.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "networking/sysctl.hpp"

namespace tarnwick::networking {
namespace {

constexpr auto kTarget = log::target::networking;

struct ForwardingSetting {
    const char* path;
    const char* family;
};

constexpr ForwardingSetting kIpv4{"/proc/sys/net/ipv4/ip_forward", "IPv4"};
constexpr ForwardingSetting kIpv6{"/proc/sys/net/ipv6/conf/all/forwarding", "IPv6"};

// Blocking; returns whether it wrote.
bool enable(const ForwardingSetting& setting) {
    const std::string current =
        with_context(fmt::format("cannot read {}", setting.path), [&] { return read_sysctl(setting.path); });
    // Trimming drops the file's trailing newline, so "1\n" counts as on. Any other value, such as
    // "0", is overwritten.
    if (text::trim(current) == "1") {
        return false;
    }
    with_context(fmt::format("cannot enable {} forwarding (need root?)", setting.family),
                 [&] { write_sysctl(setting.path, "1\n"); });
    return true;
}

Task<void> ensure_forwarding(Executor blocking_pool, ForwardingSetting setting) {
    // The file access blocks, so it runs on the pool. The setting is copied into the lambda, and
    // its strings are literals.
    const bool wrote = co_await run_blocking(std::move(blocking_pool), [setting] { return enable(setting); });
    if (wrote) {
        TW_INFO(kTarget, "enabled {} forwarding", setting.family);
    }
}

}  // namespace

Task<void> ensure_ipv4_forwarding(Executor blocking_pool) {
    co_await ensure_forwarding(std::move(blocking_pool), kIpv4);
}

Task<void> ensure_ipv6_forwarding(Executor blocking_pool) {
    co_await ensure_forwarding(std::move(blocking_pool), kIpv6);
}

}  // namespace tarnwick::networking
