/*
 * Builds and removes one app's network namespace, its veth pair, its in-namespace default routes,
 * and the host's per-slot routing table and fwmark rules, all over netlink. setup first clears
 * what an earlier run left, then runs build; if build throws, it tears down and rethrows. build
 * walks the SetupStep values in order, announcing each to the optional step hook through
 * enter_step. netns_ is filled only after the host end is configured; until then, teardown finds
 * the namespace by name. From that point on, open_namespace_handle can give a netlink connection
 * inside the namespace, which the namespace-side steps use.
 */
#include "networking/namespace_network.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <fmt/format.h>

#include "async/async_error.hpp"
#include "common/client_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "networking/namespace_network_forwarding.hpp"
#include "networking/namespace_network_slot.hpp"
#include "networking/netlink_operations.hpp"

namespace tarnwick::networking {

namespace asio = boost::asio;

namespace {

constexpr auto kTarget = log::target::networking;

}  // namespace

NamespaceNetwork::NamespaceNetwork(const config::NamespaceConfig& app, NetlinkHandle host)
    : app_name_(app.name),
      namespace_name_(namespace_name_for_slot(app.index)),
      host_veth_(host_veth_for_slot(app.index)),
      ns_veth_(namespace_veth_for_slot(app.index)),
      host_ipv4_(host_ipv4_for_slot(app.index)),
      ns_ipv4_(namespace_ipv4_for_slot(app.index)),
      host_ipv6_(host_ipv6_for_slot(app.index)),
      ns_ipv6_(namespace_ipv6_for_slot(app.index)),
      handle_(std::move(host)),
      slot_(app.index) {}

// Each of these three adds a fixed base to the slot: slot 3 gives table 1003, mark 4099 and
// priority 10003.
std::uint32_t NamespaceNetwork::table() const noexcept { return app_table_for_slot(slot_); }
std::uint32_t NamespaceNetwork::mark() const noexcept { return app_mark_for_slot(slot_); }
std::uint32_t NamespaceNetwork::priority() const noexcept { return app_rule_priority_for_slot(slot_); }

// Without a hook this does nothing. A hook's exception leaves the step before its kernel call, so
// that step fails as if the kernel had refused it.
void NamespaceNetwork::enter_step(SetupStep step) const {
    if (step_hook_) {
        step_hook_(step);
    }
}

asio::awaitable<void> NamespaceNetwork::setup() {
    TW_DEBUG(kTarget, "app={} setting up namespace {}", log::client_text(app_name_), namespace_name_);
    co_await clear_leftovers();
    // The exception is kept rather than handled inside the catch block, because a coroutine cannot
    // co_await teardown inside a handler.
    std::exception_ptr failure;
    try {
        co_await build();
    } catch (...) {
        failure = std::current_exception();
    }
    // Teardown runs before the rethrow, so the caller sees build's own error, under the failing
    // step's context, and not anything from clean-up.
    if (failure) {
        co_await teardown();
        std::rethrow_exception(failure);
    }
    TW_INFO(kTarget, "app={} namespace {} is ready", log::client_text(app_name_), namespace_name_);
}

asio::awaitable<void> NamespaceNetwork::build() {
    // This executor is needed later, when a netlink connection is opened inside the namespace.
    const auto executor = co_await asio::this_coro::executor;

    // Until it is stored below, a failure leaves the namespace to teardown, which finds it by name.
    auto created = with_context(fmt::format("cannot create namespace {}", namespace_name_), [&] {
        enter_step(SetupStep::CreateNamespace);
        return NamedNamespace::create(namespace_name_);
    });
    // Forwarding is switched on through the fd of the just-created namespace, before that
    // namespace is kept in netns_.
    enter_step(SetupStep::NamespaceIpv4Forwarding);
    ensure_namespace_ipv4_forwarding(created, namespace_name_);
    enter_step(SetupStep::NamespaceIpv6Forwarding);
    ensure_namespace_ipv6_forwarding(created, namespace_name_);

    // create_veth enters its step inside the awaitable, so a hook failure also carries this
    // context.
    co_await with_context(fmt::format("cannot create veth pair for app={}", app_name_), create_veth());
    TW_DEBUG(kTarget, "app={} created veth host={} namespace={}", log::client_text(app_name_), host_veth_, ns_veth_);

    enter_step(SetupStep::MoveVeth);
    // The namespace end is looked up on the host handle, because the move below takes it out of
    // the host's view.
    const auto moving = co_await get_link_index(handle_, ns_veth_);
    co_await with_context(fmt::format("cannot move {} to namespace {}", ns_veth_, namespace_name_),
                          move_link_to_namespace(handle_, moving, created.fd()));

    // The host end is brought up and given the .1 addresses, /24 for IPv4 and /64 for IPv6.
    enter_step(SetupStep::ConfigureHostVeth);
    const auto host_index = co_await get_link_index(handle_, host_veth_);
    co_await set_link_up(handle_, host_index);
    co_await set_ipv4_addr(handle_, host_index, host_ipv4_, kVethIpv4PrefixLen);
    co_await set_ipv6_addr(handle_, host_index, host_ipv6_, kVethIpv6PrefixLen);
    TW_DEBUG(kTarget, "app={} configured host veth={} ip={}/24 ipv6={}/64", log::client_text(app_name_), host_veth_,
             host_ipv4_.to_string(), host_ipv6_.to_string());

    // From here on, teardown removes the namespace through netns_; before this point it opens the
    // namespace by name. open_namespace_handle also depends on this.
    netns_ = std::move(created);
    enter_step(SetupStep::OpenNamespaceHandle);
    const auto inside = open_namespace_handle(executor);

    enter_step(SetupStep::ConfigureNamespaceVeth);
    // Loopback inside a new namespace starts down, so it is brought up along with the namespace
    // end.
    const auto loopback = co_await get_link_index(inside, "lo");
    co_await set_link_up(inside, loopback);
    const auto ns_index = co_await get_link_index(inside, ns_veth_);
    co_await set_link_up(inside, ns_index);
    co_await set_ipv4_addr(inside, ns_index, ns_ipv4_, kVethIpv4PrefixLen);
    co_await set_ipv6_addr(inside, ns_index, ns_ipv6_, kVethIpv6PrefixLen);
    TW_DEBUG(kTarget, "app={} configured namespace veth={} ip={}/24 ipv6={}/64", log::client_text(app_name_), ns_veth_,
             ns_ipv4_.to_string(), ns_ipv6_.to_string());

    // Routes inside the namespace go into the main table (no table is given), via the host end's
    // address.
    co_await with_context(fmt::format("cannot install default route inside namespace {}", namespace_name_),
                          add_route(SetupStep::NamespaceIpv4Route, inside, ns_index, host_ipv4_, std::nullopt));
    TW_DEBUG(kTarget, "app={} installed namespace default route via {}", log::client_text(app_name_),
             host_ipv4_.to_string());
    co_await with_context(fmt::format("cannot install IPv6 default route inside namespace {}", namespace_name_),
                          add_route(SetupStep::NamespaceIpv6Route, inside, ns_index, host_ipv6_, std::nullopt));
    TW_DEBUG(kTarget, "app={} installed namespace IPv6 default route via {}", log::client_text(app_name_),
             host_ipv6_.to_string());

    // Before the new ones are added, this removes any host rules that match this slot's priority,
    // mark and table, and any of its table's routes via the namespace address.
    co_await cleanup_rule();
    co_await cleanup_routes();

    // The host routes go into the slot's table through the host veth, via the namespace end. For
    // slot 3 that is table 1003 via 10.200.3.2.
    co_await with_context(fmt::format("cannot install host route table {} for app={}", table(), app_name_),
                          add_route(SetupStep::HostIpv4Route, handle_, host_index, ns_ipv4_, table()));
    TW_DEBUG(kTarget, "app={} installed host route table={} via {}", log::client_text(app_name_), table(),
             ns_ipv4_.to_string());
    co_await with_context(fmt::format("cannot install host IPv6 route table {} for app={}", table(), app_name_),
                          add_route(SetupStep::HostIpv6Route, handle_, host_index, ns_ipv6_, table()));
    TW_DEBUG(kTarget, "app={} installed host IPv6 route table={} via {}", log::client_text(app_name_), table(),
             ns_ipv6_.to_string());

    // One rule per family sends packets marked 4096+slot to table 1000+slot, at priority
    // 10000+slot.
    co_await with_context(
        fmt::format("cannot install host fwmark rule mark={} table={} for app={}", mark(), table(), app_name_),
        add_rule(SetupStep::HostIpv4Rule, IpAddress::Family::V4));
    TW_DEBUG(kTarget, "app={} installed fwmark rule mark={} table={} priority={}", log::client_text(app_name_), mark(),
             table(), priority());
    co_await with_context(
        fmt::format("cannot install host IPv6 fwmark rule mark={} table={} for app={}", mark(), table(), app_name_),
        add_rule(SetupStep::HostIpv6Rule, IpAddress::Family::V6));
    TW_DEBUG(kTarget, "app={} installed IPv6 fwmark rule mark={} table={} priority={}", log::client_text(app_name_),
             mark(), table(), priority());
}

// The step is entered inside the coroutine, so the surrounding with_context also covers a failing
// hook.
asio::awaitable<void> NamespaceNetwork::create_veth() {
    enter_step(SetupStep::CreateVeth);
    co_await create_veth_pair(handle_, host_veth_, ns_veth_);
}

// The same applies here. The handle decides which side gets the route: handle_ for the host, or
// the handle opened inside the namespace.
asio::awaitable<void> NamespaceNetwork::add_route(SetupStep step, NetlinkHandle handle, std::uint32_t oif,
                                                  IpAddress gateway, std::optional<std::uint32_t> table) {
    enter_step(step);
    co_await add_default_route(std::move(handle), oif, gateway, table);
}

asio::awaitable<void> NamespaceNetwork::add_rule(SetupStep step, IpAddress::Family family) {
    enter_step(step);
    co_await add_fwmark_rule(handle_, family, mark(), table(), priority());
}

// This throws if build has not yet stored netns_.
NetlinkHandle NamespaceNetwork::open_namespace_handle(const asio::any_io_executor& executor) const {
    if (!netns_) {
        throw Error("namespace object is not initialized");
    }
    // The socket belongs to the namespace it is created in; the thread goes back as soon as the
    // entry is dropped, right after.
    std::optional<NamespaceEntry> entry;
    with_context(fmt::format("cannot enter namespace {}", namespace_name_), [&] { entry.emplace(netns_->fd()); });
    // The socket is opened while entry still holds the thread inside the namespace, so the
    // connection belongs to the app's namespace.
    return with_context(fmt::format("cannot create netlink connection for {}", namespace_name_),
                        [&] { return NetlinkHandle::open(executor); });
}

}  // namespace tarnwick::networking
