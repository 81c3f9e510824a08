#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/ip_address.hpp"
#include "config/config.hpp"
#include "networking/netlink_connection.hpp"
#include "networking/netns.hpp"

namespace tarnwick::networking {

// The steps of set-up after the opening teardown, in their order.
enum class SetupStep : std::uint8_t {
    CreateNamespace,
    NamespaceIpv4Forwarding,
    NamespaceIpv6Forwarding,
    CreateVeth,
    MoveVeth,
    ConfigureHostVeth,
    OpenNamespaceHandle,
    ConfigureNamespaceVeth,
    NamespaceIpv4Route,
    NamespaceIpv6Route,
    HostIpv4Route,
    HostIpv6Route,
    HostIpv4Rule,
    HostIpv6Rule,
};

// One app's network namespace: the persisted namespace, its veth pair, the addresses on both ends,
// the default routes inside towards the host, and on the host a routing table and a policy rule per
// address family that send the app's marked packets into the namespace. All names and numbers
// follow from the slot.
class NamespaceNetwork {
public:
    // Runs at the start of each step, inside the step: what it throws fails that step, under the
    // step's context where the step has one. Tests use it to make the kernel refuse a step.
    using StepHook = std::function<void(SetupStep step)>;

    // Reads the app's name and slot; touches nothing in the kernel.
    NamespaceNetwork(const config::NamespaceConfig& app, NetlinkHandle host);

    // Builds everything, after clear_leftovers. On failure everything is torn down again and the
    // failing step's error is thrown.
    boost::asio::awaitable<void> setup();
    // Kills every process still in the namespace (end_namespace_processes, records of the
    // networking target), then removes the slot's host rules and routes, the veth pair and the
    // namespace. Never fails: what cannot be removed is logged at debug.
    boost::asio::awaitable<void> teardown();
    // As teardown, for what an earlier run left under the slot's names: the processes a run that
    // ended without clean-up left in the namespace (with the "leftover" records of the core target),
    // then its objects.
    boost::asio::awaitable<void> clear_leftovers();
    boost::asio::awaitable<void> cleanup_rule();
    boost::asio::awaitable<void> cleanup_routes();

    // A netlink connection inside the app's namespace, opened synchronously on the calling thread,
    // which enters the namespace only for the moment.
    NetlinkHandle open_namespace_handle(const boost::asio::any_io_executor& executor) const;

    const std::string& app_name() const noexcept { return app_name_; }
    const std::string& namespace_name() const noexcept { return namespace_name_; }
    const std::string& host_veth() const noexcept { return host_veth_; }
    const std::string& ns_veth() const noexcept { return ns_veth_; }
    const IpAddress& host_ipv4() const noexcept { return host_ipv4_; }
    const IpAddress& ns_ipv4() const noexcept { return ns_ipv4_; }
    const IpAddress& host_ipv6() const noexcept { return host_ipv6_; }
    const IpAddress& ns_ipv6() const noexcept { return ns_ipv6_; }
    std::uint16_t slot() const noexcept { return slot_; }
    std::uint32_t table() const noexcept;
    std::uint32_t mark() const noexcept;
    std::uint32_t priority() const noexcept;
    // Set from the middle of set-up until teardown.
    const std::optional<NamedNamespace>& netns() const noexcept { return netns_; }
    const NetlinkHandle& handle() const noexcept { return handle_; }

    void set_step_hook(StepHook hook) { step_hook_ = std::move(hook); }

private:
    boost::asio::awaitable<void> build();
    boost::asio::awaitable<void> remove_objects();
    boost::asio::awaitable<void> create_veth();
    boost::asio::awaitable<void> add_route(SetupStep step, NetlinkHandle handle, std::uint32_t oif, IpAddress gateway,
                                           std::optional<std::uint32_t> table);
    boost::asio::awaitable<void> add_rule(SetupStep step, IpAddress::Family family);
    void enter_step(SetupStep step) const;

    std::string app_name_;
    std::string namespace_name_;
    std::string host_veth_;
    std::string ns_veth_;
    std::optional<NamedNamespace> netns_;
    IpAddress host_ipv4_;
    IpAddress ns_ipv4_;
    IpAddress host_ipv6_;
    IpAddress ns_ipv6_;
    NetlinkHandle handle_;
    std::uint16_t slot_;
    StepHook step_hook_;
};

}  // namespace tarnwick::networking
