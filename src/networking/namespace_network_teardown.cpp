/*
 * Removes what set-up created. cleanup_rule and cleanup_routes dump each family's rules or routes
 * and keep copies of the messages that match this slot. Only then do they delete those entries one
 * by one. teardown and clear_leftovers first end the processes in the namespace, then call
 * remove_objects, which removes the rules, the routes, the host veth and the namespace. Failures
 * are logged at debug and not thrown, so each later removal still runs.
 */
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "common/client_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "networking/end_namespace_processes.hpp"
#include "networking/namespace_network.hpp"
#include "networking/netlink_operations.hpp"

namespace tarnwick::networking {

namespace asio = boost::asio;

namespace {

constexpr auto kTarget = log::target::networking;

// This reads the exception being handled, so it is only called from inside catch handlers.
std::string current_error_text() { return to_error(std::current_exception()).inline_text(); }

const char* family_name(IpAddress::Family family) { return family == IpAddress::Family::V4 ? "IPv4" : "IPv6"; }

using DumpedMessages = std::vector<std::vector<std::uint8_t>>;

// Selected messages are copied into kept, so deletion can run after the dump instead of during it.
// kept is captured by reference and must outlive the dump.
ReplyHandler keep_if(DumpedMessages& kept, std::function<bool(const nlmsghdr&)> selected) {
    return [&kept, selected = std::move(selected)](const nlmsghdr& message) {
        if (selected(message)) {
            const auto bytes = message_bytes(message);
            kept.emplace_back(bytes.begin(), bytes.end());
        }
    };
}

}  // namespace

asio::awaitable<void> NamespaceNetwork::cleanup_rule() {
    // The rule is selected by this slot's priority, mark and table together; for slot 3 that is
    // 10003, 4099 and 1003.
    const RuleSelection selection{.priority = priority(), .mark = mark(), .table = table()};
    for (const auto family : {IpAddress::Family::V4, IpAddress::Family::V6}) {
        DumpedMessages kept;
        try {
            co_await dump_rules(handle_, family, keep_if(kept, [&](const nlmsghdr& message) {
                                    return rule_selected(message, selection);
                                }));
        } catch (...) {
            // A dump that broke off still deletes what it selected so far.
        }
        // Each delete fails on its own: a failure is logged and the remaining rules are still
        // deleted.
        for (auto& rule : kept) {
            try {
                co_await delete_rule(handle_, std::move(rule));
            } catch (...) {
                TW_DEBUG(kTarget, "app={} cannot delete {} rule: {}", log::client_text(app_name_), family_name(family),
                         current_error_text());
            }
        }
    }
}

asio::awaitable<void> NamespaceNetwork::cleanup_routes() {
    for (const auto family : {IpAddress::Family::V4, IpAddress::Family::V6}) {
        const RouteSelection selection{.gateway = family == IpAddress::Family::V4 ? ns_ipv4_ : ns_ipv6_,
                                       .table = table()};
        DumpedMessages kept;
        try {
            co_await dump_routes(handle_, family, keep_if(kept, [&](const nlmsghdr& message) {
                                     return route_selected(message, selection);
                                 }));
        } catch (...) {
            // As for rules.
        }
        for (auto& route : kept) {
            try {
                co_await delete_route(handle_, std::move(route));
            } catch (...) {
                TW_DEBUG(kTarget, "app={} cannot delete {} route: {}", log::client_text(app_name_), family_name(family),
                         current_error_text());
            }
        }
    }
}

// The processes go before their namespace's name: once it is gone, nothing finds them any more.
asio::awaitable<void> NamespaceNetwork::teardown() {
    co_await end_namespace_processes(ProcessSweep::Stragglers, kTarget, app_name_, namespace_name_);
    co_await remove_objects();
}

// The apps of a run that ended without clean-up still run in its namespace; removing only its name
// would leave them running for good, beside the next start's own.
asio::awaitable<void> NamespaceNetwork::clear_leftovers() {
    co_await end_namespace_processes(ProcessSweep::Leftovers, log::target::core, app_name_, namespace_name_);
    co_await remove_objects();
}

asio::awaitable<void> NamespaceNetwork::remove_objects() {
    co_await cleanup_rule();
    co_await cleanup_routes();

    // Deleting the host end removes its peer too, wherever it is.
    std::optional<std::uint32_t> index;
    try {
        // A failed query is logged and leaves index empty, which skips the deletion below.
        index = co_await get_link_index_optional(handle_, host_veth_);
    } catch (...) {
        TW_DEBUG(kTarget, "app={} cannot query host veth {}: {}", log::client_text(app_name_), host_veth_,
                 current_error_text());
    }
    if (index) {
        try {
            co_await delete_link(handle_, *index);
        } catch (...) {
            TW_DEBUG(kTarget, "app={} cannot delete host veth {}: {}", log::client_text(app_name_), host_veth_,
                     current_error_text());
        }
    }

    // Removing the namespace takes everything inside it along.
    auto netns = std::exchange(netns_, std::nullopt);
    // The exchange clears netns_, so a second removal opens the namespace by name again. If
    // opening fails, there is nothing by that name to remove, and the coroutine returns quietly.
    if (!netns) {
        try {
            netns.emplace(NamedNamespace::open(namespace_name_));
        } catch (...) {
            co_return;
        }
    }
    try {
        // This removes the persisted namespace by its path, whether netns_ held it or it was
        // opened by name just above.
        remove_named_namespace(netns->path());
        TW_INFO(kTarget, "app={} namespace {} removed", log::client_text(app_name_), namespace_name_);
    } catch (...) {
        TW_DEBUG(kTarget, "app={} namespace removal skipped/failed: {}", log::client_text(app_name_),
                 current_error_text());
    }
}

}  // namespace tarnwick::networking
