/*
 * Builds rtnetlink requests in a NetlinkMessage's fixed buffer through libmnl. Each builder lays
 * down the netlink header and a zeroed family header, then appends attributes; every append is
 * checked against kCapacity, so a request too large throws Error instead of running past the
 * buffer. Because each builder starts by rewriting the header, a message can be built again for
 * another request. The delete builders copy a dumped message's payload behind a fresh header
 * rather than rebuilding its attributes.
 */
#include "networking/netlink_message.hpp"

#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>

#include "common/error.hpp"

namespace tarnwick::networking {

namespace {

constexpr std::size_t kCapacity = NetlinkMessage::kCapacity;

[[noreturn]] void overflow() { throw Error("netlink message does not fit its buffer"); }

std::uint8_t family_code(IpAddress::Family family) { return family == IpAddress::Family::V4 ? AF_INET : AF_INET6; }

// The netlink header, then the zeroed family header of type Header.
template <typename Header>
Header* start(NetlinkMessage& message, std::uint16_t type, std::uint16_t flags) {
    // mnl_nlmsg_put_header zeroes the header and sets nlmsg_len to its size, which discards any
    // earlier content; mnl_nlmsg_put_extra_header then zeroes sizeof(Header) bytes, rounded up to
    // four, and adds them. Neither checks capacity, and the headers used here come to 32 bytes at
    // most.
    nlmsghdr* header = mnl_nlmsg_put_header(message.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    return static_cast<Header*>(mnl_nlmsg_put_extra_header(header, sizeof(Header)));
}

void put(NetlinkMessage& message, std::uint16_t type, std::size_t len, const void* data) {
    // mnl_attr_put_check writes nothing and returns false when the padded attribute would take
    // nlmsg_len past kCapacity, so the message is unchanged when this throws.
    if (!mnl_attr_put_check(message.header(), kCapacity, type, len, data)) {
        overflow();
    }
}

void put_u32(NetlinkMessage& message, std::uint16_t type, std::uint32_t value) {
    put(message, type, sizeof value, &value);
}

// A name with its terminating NUL, as iproute2 sends it.
void put_name(NetlinkMessage& message, std::uint16_t type, std::string_view name) {
    // Read as a C string, the name would end at that byte, so it is refused before anything is
    // written.
    if (name.find('\0') != std::string_view::npos) {
        throw Error("link name contains a NUL byte");
    }
    // The copy supplies the terminator a string_view lacks: "veth0" gives a 6-byte payload, padded
    // to 8.
    const std::string terminated(name);
    put(message, type, terminated.size() + 1, terminated.c_str());
}

void put_address(NetlinkMessage& message, std::uint16_t type, const IpAddress& address) {
    const auto octets = address.octets();
    put(message, type, octets.size(), octets.data());
}

nlattr* nest_start(NetlinkMessage& message, std::uint16_t type) {
    // Null when even the empty nest header would not fit; each nest is closed later by
    // mnl_attr_nest_end, which sets its length to reach the message's current end.
    nlattr* nest = mnl_attr_nest_start_check(message.header(), kCapacity, type);
    if (nest == nullptr) {
        overflow();
    }
    return nest;
}

// Bytes that are no attribute, such as the family header inside a veth peer's nest.
void put_raw(NetlinkMessage& message, const void* data, std::size_t len) {
    nlmsghdr* header = message.header();
    // Rounds up to four bytes so the next attribute starts aligned: the 16-byte ifinfomsg stays
    // 16, while 5 bytes would take 8 with 3 zero bytes of padding. The capacity check comes before
    // any write.
    const std::size_t aligned = netlink_align(len);
    if (header->nlmsg_len + aligned > kCapacity) {
        overflow();
    }
    auto* tail = static_cast<std::uint8_t*>(mnl_nlmsg_get_payload_tail(header));
    std::memcpy(tail, data, len);
    std::memset(tail + len, 0, aligned - len);
    header->nlmsg_len += static_cast<std::uint32_t>(aligned);
}

// The link is picked by index alone, with every other ifinfomsg field zero; a builder that needs
// flags rewrites this header afterwards, as build_set_link_up does.
void build_link_change(NetlinkMessage& message, std::uint16_t type, std::uint16_t flags, std::uint32_t index) {
    auto* link = start<ifinfomsg>(message, type, flags);
    link->ifi_family = AF_UNSPEC;
    link->ifi_index = static_cast<int>(index);
}

void build_dump(NetlinkMessage& message, std::uint16_t type, IpAddress::Family family) {
    // rtmsg and fib_rule_hdr share their layout up to the family, which is all a dump reads.
    auto* header = start<rtmsg>(message, type, NLM_F_REQUEST | NLM_F_DUMP);
    header->rtm_family = family_code(family);
}

void build_delete_dumped(NetlinkMessage& message, std::uint16_t type, std::span<const std::uint8_t> dumped) {
    if (dumped.size() < NLMSG_HDRLEN) {
        throw Error("dumped netlink message is truncated");
    }
    nlmsghdr original{};
    std::memcpy(&original, dumped.data(), sizeof original);
    // nlmsg_len must cover the header and no more than the span holds: a 60-byte route in a
    // 60-byte span gives 44 payload bytes to copy, while nlmsg_len 80 in that span throws.
    if (original.nlmsg_len < NLMSG_HDRLEN || original.nlmsg_len > dumped.size()) {
        throw Error("dumped netlink message is truncated");
    }
    // A fresh header replaces the dumped one, so the dump's NLM_F_MULTI, sequence and port id are
    // not carried over.
    nlmsghdr* header = mnl_nlmsg_put_header(message.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    put_raw(message, dumped.data() + NLMSG_HDRLEN, original.nlmsg_len - NLMSG_HDRLEN);
}

}  // namespace

void build_get_link(NetlinkMessage& message, std::string_view name) {
    auto* link = start<ifinfomsg>(message, RTM_GETLINK, NLM_F_REQUEST);
    link->ifi_family = AF_UNSPEC;
    put_name(message, IFLA_IFNAME, name);
}

void build_create_veth(NetlinkMessage& message, std::string_view name, std::string_view peer) {
    auto* link = start<ifinfomsg>(message, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    link->ifi_family = AF_UNSPEC;
    put_name(message, IFLA_IFNAME, name);
    nlattr* info = nest_start(message, IFLA_LINKINFO);
    put(message, IFLA_INFO_KIND, 4, "veth");
    nlattr* data = nest_start(message, IFLA_INFO_DATA);
    // The peer nest begins with a bare ifinfomsg before its attributes, which put_raw writes since
    // it is no attribute; left zeroed, it asks for nothing but the peer's name.
    nlattr* peer_nest = nest_start(message, VETH_INFO_PEER);
    const ifinfomsg peer_link{};
    put_raw(message, &peer_link, sizeof peer_link);
    put_name(message, IFLA_IFNAME, peer);
    mnl_attr_nest_end(message.header(), peer_nest);
    mnl_attr_nest_end(message.header(), data);
    mnl_attr_nest_end(message.header(), info);
}

void build_move_link(NetlinkMessage& message, std::uint32_t index, int netns_fd) {
    build_link_change(message, RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, index);
    put_u32(message, IFLA_NET_NS_FD, static_cast<std::uint32_t>(netns_fd));
}

void build_set_link_up(NetlinkMessage& message, std::uint32_t index) {
    build_link_change(message, RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, index);
    // build_link_change put the ifinfomsg right after the netlink header, so the payload pointer
    // reaches it; ifi_change = IFF_UP limits the change to that flag and leaves the link's others
    // as they are.
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(message.header()));
    link->ifi_flags = IFF_UP;
    link->ifi_change = IFF_UP;
}

void build_delete_link(NetlinkMessage& message, std::uint32_t index) {
    build_link_change(message, RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, index);
}

void build_add_address(NetlinkMessage& message, std::uint32_t index, const IpAddress& address,
                       std::uint8_t prefix_len) {
    auto* header = start<ifaddrmsg>(message, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
    header->ifa_family = family_code(address.family());
    header->ifa_prefixlen = prefix_len;
    header->ifa_flags = address.is_v6() ? IFA_F_NODAD : 0;
    header->ifa_scope = RT_SCOPE_UNIVERSE;
    header->ifa_index = index;
    // IPv4 sends the same address as IFA_LOCAL and IFA_ADDRESS; IPv6 sends IFA_ADDRESS alone.
    if (address.is_v4()) {
        put_address(message, IFA_LOCAL, address);
    }
    put_address(message, IFA_ADDRESS, address);
}

void build_add_default_route(NetlinkMessage& message, std::uint32_t oif, const IpAddress& gateway,
                             std::optional<std::uint32_t> table) {
    // rtm_table holds only 8 bits, so a given table goes in RTA_TABLE, which the kernel prefers
    // over the header field; route_selected reads it back the same way.
    auto* route = start<rtmsg>(message, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
    route->rtm_family = family_code(gateway.family());
    route->rtm_dst_len = 0;
    route->rtm_table = RT_TABLE_MAIN;
    route->rtm_protocol = RTPROT_STATIC;
    route->rtm_scope = RT_SCOPE_UNIVERSE;
    route->rtm_type = RTN_UNICAST;
    put_u32(message, RTA_OIF, oif);
    put_address(message, RTA_GATEWAY, gateway);
    if (table) {
        put_u32(message, RTA_TABLE, *table);
    }
}

void build_add_fwmark_rule(NetlinkMessage& message, IpAddress::Family family, std::uint32_t mark, std::uint32_t table,
                           std::uint32_t priority) {
    // As with routes, FRA_TABLE carries the full 32-bit table that the 8-bit header field cannot.
    auto* rule = start<fib_rule_hdr>(message, RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
    rule->family = family_code(family);
    rule->table = RT_TABLE_MAIN;
    rule->action = FR_ACT_TO_TBL;
    put_u32(message, FRA_FWMARK, mark);
    put_u32(message, FRA_TABLE, table);
    put_u32(message, FRA_PRIORITY, priority);
}

void build_dump_links(NetlinkMessage& message) {
    auto* link = start<ifinfomsg>(message, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
    link->ifi_family = AF_UNSPEC;
}

void build_dump_rules(NetlinkMessage& message, IpAddress::Family family) { build_dump(message, RTM_GETRULE, family); }

void build_dump_routes(NetlinkMessage& message, IpAddress::Family family) { build_dump(message, RTM_GETROUTE, family); }

void build_delete_rule(NetlinkMessage& message, std::span<const std::uint8_t> dumped) {
    build_delete_dumped(message, RTM_DELRULE, dumped);
}

void build_delete_route(NetlinkMessage& message, std::span<const std::uint8_t> dumped) {
    build_delete_dumped(message, RTM_DELROUTE, dumped);
}

}  // namespace tarnwick::networking
