#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <optional>
#include <span>
#include <string_view>

#include "common/ip_address.hpp"

namespace tarnwick::networking {

// libmnl's MNL_ALIGN in size_t arithmetic (the macro mixes in a negative int).
constexpr std::size_t netlink_align(std::size_t len) noexcept {
    constexpr std::size_t kAlignTo = 4;
    return (len + kAlignTo - 1) & ~(kAlignTo - 1);
}

// One rtnetlink request, built in place by one of the builders below. Every put is checked
// against the capacity; a message that would not fit fails with "netlink message does not fit
// its buffer". The sequence number and port id stay zero until the connection sends it.
class NetlinkMessage {
public:
    static constexpr std::size_t kCapacity = 8192;

    nlmsghdr* header() noexcept { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }
    const nlmsghdr* header() const noexcept { return reinterpret_cast<const nlmsghdr*>(buffer_.data()); }
    std::uint8_t* data() noexcept { return buffer_.data(); }
    // The built message, nlmsg_len bytes.
    std::span<const std::uint8_t> bytes() const noexcept { return {buffer_.data(), header()->nlmsg_len}; }

private:
    alignas(std::max_align_t) std::array<std::uint8_t, kCapacity> buffer_{};
};

// RTM_GETLINK for one link by name, NLM_F_REQUEST alone: the kernel answers with the link or an
// error, without an acknowledgement.
void build_get_link(NetlinkMessage& message, std::string_view name);
// RTM_NEWLINK creating a veth pair: IFLA_IFNAME `name`, then IFLA_LINKINFO with the kind "veth" and
// the peer's IFLA_IFNAME `peer`. Fails when either name exists already.
void build_create_veth(NetlinkMessage& message, std::string_view name, std::string_view peer);
// RTM_SETLINK moving the link into the network namespace open as `netns_fd`.
void build_move_link(NetlinkMessage& message, std::uint32_t index, int netns_fd);
// RTM_SETLINK with IFF_UP in the flags and in the change mask.
void build_set_link_up(NetlinkMessage& message, std::uint32_t index);
void build_delete_link(NetlinkMessage& message, std::uint32_t index);
// RTM_NEWADDR, replacing the same address if it is there. IPv6 addresses skip duplicate address
// detection: the link is a veth pair of our own, and a tentative address would carry no traffic for
// the first seconds of the app's life.
void build_add_address(NetlinkMessage& message, std::uint32_t index, const IpAddress& address, std::uint8_t prefix_len);
// RTM_NEWROUTE for a static unicast default route through `oif` via `gateway` (its family decides
// the route's), replacing one that is there; in the main table, or in `table` by RTA_TABLE.
void build_add_default_route(NetlinkMessage& message, std::uint32_t oif, const IpAddress& gateway,
                             std::optional<std::uint32_t> table);
// RTM_NEWRULE: packets with `mark` look up `table`, at `priority`.
void build_add_fwmark_rule(NetlinkMessage& message, IpAddress::Family family, std::uint32_t mark, std::uint32_t table,
                           std::uint32_t priority);
void build_dump_links(NetlinkMessage& message);
void build_dump_rules(NetlinkMessage& message, IpAddress::Family family);
void build_dump_routes(NetlinkMessage& message, IpAddress::Family family);
// RTM_DELRULE / RTM_DELROUTE carrying a dumped message's header and attributes unchanged.
void build_delete_rule(NetlinkMessage& message, std::span<const std::uint8_t> dumped);
void build_delete_route(NetlinkMessage& message, std::span<const std::uint8_t> dumped);

// The whole message at `header`, nlmsg_len bytes.
inline std::span<const std::uint8_t> message_bytes(const nlmsghdr& header) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(&header), header.nlmsg_len};
}

}  // namespace tarnwick::networking
