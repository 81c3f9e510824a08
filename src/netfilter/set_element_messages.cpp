/*
 * Encodes nf_tables set-element requests for the inet family through libnftnl and decodes the
 * kernel's replies. build_set_element_batch frames NEWSETELEM messages between batch begin and
 * end, splitting each set's addresses so no element nest passes kElementNestLimit. Sizes are
 * predicted before libnftnl writes, so each buffer is grown ahead and the written length is
 * checked against the prediction. An interval set stores address a as [a, a+1), which element_at
 * turns back into a.
 */
#include "netfilter/set_element_messages.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <memory>
#include <new>

#include "networking/netlink_attributes.hpp"
#include "networking/netlink_message.hpp"

namespace tarnwick::netfilter {

using networking::attribute_payload;
using networking::FirstAttributes;
using networking::netlink_align;

namespace {

struct SetFree {
    void operator()(nftnl_set* set) const noexcept { nftnl_set_free(set); }
};
struct ElementFree {
    void operator()(nftnl_set_elem* element) const noexcept { nftnl_set_elem_free(element); }
};
struct UdataFree {
    void operator()(nftnl_udata_buf* buffer) const noexcept { nftnl_udata_buf_free(buffer); }
};
using SetPtr = std::unique_ptr<nftnl_set, SetFree>;
using ElementPtr = std::unique_ptr<nftnl_set_elem, ElementFree>;
using UdataPtr = std::unique_ptr<nftnl_udata_buf, UdataFree>;

// Turns a null result from a libnftnl allocator into std::bad_alloc, so callers need no null
// checks.
template <typename T>
T* checked(T* allocated) {
    if (allocated == nullptr) {
        throw std::bad_alloc();
    }
    return allocated;
}

// The names are copied into std::string because nftnl_set_set_str reads a NUL-terminated string,
// which a string_view need not be.
SetPtr named_set(std::string_view table, std::string_view set) {
    SetPtr result(checked(nftnl_set_alloc()));
    const std::string table_name(table);
    const std::string set_name(set);
    if (nftnl_set_set_str(result.get(), NFTNL_SET_TABLE, table_name.c_str()) != 0 ||
        nftnl_set_set_str(result.get(), NFTNL_SET_NAME, set_name.c_str()) != 0) {
        throw std::bad_alloc();
    }
    return result;
}

// An attribute's header and payload, rounded up to netlink alignment; nesting applies it twice, as
// for a KEY around a DATA_VALUE.
constexpr std::size_t attribute_size(std::size_t payload) {
    return netlink_align(networking::kAttributeHeaderLen + payload);
}

// One u32 TLV of nftnl's element user data: type, length, value.
constexpr std::size_t kOpenUdataLen = 2 + sizeof(std::uint32_t);

// The bytes one address adds to a message's element nest, as libnftnl writes it.
std::size_t encoded_size(const SetShape& shape, const IpAddress& address) {
    const std::size_t key = attribute_size(attribute_size(address.octets().size()));  // KEY { DATA_VALUE }
    // The element's own nest header plus its key: all a hash element carries, since add_element
    // writes no FLAGS attribute for flags 0.
    const std::size_t start = networking::kAttributeHeaderLen + key;
    if (shape.kind == SetKind::Hash) {
        return start;
    }
    // increment would wrap for an all-ones address, so add_address writes one start element with
    // user data instead of an end element.
    const bool all_ones = std::ranges::all_of(address.octets(), [](std::uint8_t b) { return b == 0xff; });
    if (all_ones) {
        return start + attribute_size(kOpenUdataLen);
    }
    // A second element: its nest header, a key as long as the first, and the u32 FLAGS attribute
    // carrying NFT_SET_ELEM_INTERVAL_END.
    return start + networking::kAttributeHeaderLen + key +
           attribute_size(sizeof(std::uint32_t));  // end element with its flags
}

// Netlink header, nfgenmsg, table and set names with their NUL (hence +1), and the elements nest
// header. In build_get_set, which has no nest, that header is only room that finish trims.
std::size_t message_overhead(std::string_view table, std::string_view set) {
    return networking::kMessageHeaderLen + netlink_align(sizeof(nfgenmsg)) + attribute_size(table.size() + 1) +
           attribute_size(set.size() + 1) + networking::kAttributeHeaderLen;
}

// FLAGS is written only when nonzero, which encoded_size relies on; release hands the element to
// the set, which frees it with itself.
void add_element(nftnl_set* set, std::span<const std::uint8_t> key, std::uint32_t flags, bool open) {
    ElementPtr element(checked(nftnl_set_elem_alloc()));
    if (nftnl_set_elem_set(element.get(), NFTNL_SET_ELEM_KEY, key.data(), static_cast<std::uint32_t>(key.size())) !=
        0) {
        throw std::bad_alloc();
    }
    if (flags != 0) {
        nftnl_set_elem_set_u32(element.get(), NFTNL_SET_ELEM_FLAGS, flags);
    }
    if (open) {
        // The form nft gives a range that runs to the top of the key space: no end element.
        UdataPtr udata(checked(nftnl_udata_buf_alloc(kOpenUdataLen)));
        if (!nftnl_udata_put_u32(udata.get(), NFTNL_UDATA_SET_ELEM_FLAGS, NFTNL_SET_ELEM_F_INTERVAL_OPEN) ||
            nftnl_set_elem_set(element.get(), NFTNL_SET_ELEM_USERDATA, nftnl_udata_buf_data(udata.get()),
                               nftnl_udata_buf_len(udata.get())) != 0) {
            throw std::bad_alloc();
        }
    }
    nftnl_set_elem_add(set, element.release());
}

// `key` plus one, carried across every byte; false when it wrapped (the all-ones key).
bool increment(std::span<std::uint8_t> key) {
    for (auto it = key.rbegin(); it != key.rend(); ++it) {
        if (++*it != 0) {
            return true;
        }
    }
    return false;
}

void decrement(std::span<std::uint8_t> key) {
    for (auto it = key.rbegin(); it != key.rend(); ++it) {
        if ((*it)-- != 0) {
            return;
        }
    }
}

// A hash set gets the address as key; an interval set gets a start element and an end element
// keyed one higher, or one open start element for the all-ones address.
void add_address(nftnl_set* set, const SetShape& shape, const IpAddress& address) {
    const auto octets = address.octets();
    if (shape.kind == SetKind::Hash) {
        add_element(set, octets, 0, false);
        return;
    }
    // Sized for IPv6; end_key views only the address's own length, so an IPv4 key uses the first
    // four bytes.
    std::array<std::uint8_t, 16> end{};
    std::copy(octets.begin(), octets.end(), end.begin());
    const std::span<std::uint8_t> end_key(end.data(), octets.size());
    if (!increment(end_key)) {
        add_element(set, octets, 0, true);
        return;
    }
    add_element(set, octets, 0, false);
    add_element(set, end_key, NFT_SET_ELEM_INTERVAL_END, false);
}

// Beyond a message's computed size, so that a size computed wrong is caught by the check after
// the build instead of writing past the buffer.
constexpr std::size_t kSlack = 512;

// Room for one message of `size` bytes in `bytes` at `offset`, then the header libnftnl builds there.
nlmsghdr* put_message(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size, std::uint16_t type,
                      std::uint16_t flags, std::uint32_t seq) {
    // The vector may reallocate here, so a header returned by an earlier call must not be used
    // after this one.
    bytes.resize(offset + size + kSlack);
    return nftnl_nlmsg_build_hdr(reinterpret_cast<char*>(bytes.data() + offset), type, NFPROTO_INET, flags, seq);
}

void put_batch_edge(std::vector<std::uint8_t>& bytes, std::uint32_t seq, bool begin) {
    const std::size_t offset = bytes.size();
    bytes.resize(offset + networking::kMessageHeaderLen + netlink_align(sizeof(nfgenmsg)));
    char* at = reinterpret_cast<char*>(bytes.data() + offset);
    static_cast<void>(begin ? nftnl_batch_begin(at, seq) : nftnl_batch_end(at, seq));
}

// An IPv4 address bound for an IPv6 key set, or the reverse, is refused before anything is
// encoded.
void check_key_length(const SetAddition& addition, const IpAddress& address) {
    if (address.octets().size() != addition.shape.key_length) {
        throw SetWriteError(
            os_error_context(fmt::format("element {} of set {}", address.to_string(), addition.set), EINVAL), EINVAL,
            addition.set, address);
    }
}

// Trims the slack to the length that the one message at the start records.
std::vector<std::uint8_t> finish(std::vector<std::uint8_t> bytes) {
    bytes.resize(reinterpret_cast<const nlmsghdr*>(bytes.data())->nlmsg_len);
    return bytes;
}

}  // namespace

std::span<const std::uint8_t> SetElementBatch::message(std::size_t index) const {
    const std::size_t offset = messages[index].offset;
    const auto* header = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
    return {bytes.data() + offset, header->nlmsg_len};
}

SetElementBatch build_set_element_batch(std::string_view table, std::span<const SetAddition> additions,
                                        std::uint32_t& next_seq) {
    SetElementBatch batch;
    // The begin message takes the first number; element messages then take consecutive ones, which
    // add_elements uses to map an acknowledgement to its message.
    batch.begin_seq = next_seq++;
    put_batch_edge(batch.bytes, batch.begin_seq, true);
    for (std::size_t index = 0; index < additions.size(); ++index) {
        const SetAddition& addition = additions[index];
        const std::size_t overhead = message_overhead(table, addition.set);
        std::size_t next = 0;
        while (next < addition.addresses.size()) {
            // As many addresses as the nest holds, at least one.
            std::size_t nest = networking::kAttributeHeaderLen;
            const std::size_t first = next;
            for (; next < addition.addresses.size(); ++next) {
                const IpAddress& address = addition.addresses[next];
                check_key_length(addition, address);
                const std::size_t size = encoded_size(addition.shape, address);
                // The `next > first` test lets a lone oversized element go alone, so each pass
                // takes at least one address and the loop advances.
                if (next > first && nest + size > kElementNestLimit) {
                    break;
                }
                nest += size;
            }
            // A fresh set object per message, holding only the addresses [first, next).
            const SetPtr set = named_set(table, addition.set);
            for (std::size_t i = first; i < next; ++i) {
                add_address(set.get(), addition.shape, addition.addresses[i]);
            }
            const std::size_t offset = batch.bytes.size();
            // overhead and nest both count the nest header, so one is taken off: size is overhead
            // plus the element bytes.
            const std::size_t size = overhead - networking::kAttributeHeaderLen + nest;
            const std::uint32_t seq = next_seq++;
            nlmsghdr* header =
                put_message(batch.bytes, offset, size, NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_ACK, seq);
            nftnl_set_elems_nlmsg_build_payload(header, set.get());
            // A mismatch means encoded_size or message_overhead differs from libnftnl's encoding;
            // kSlack kept the overrun inside the buffer.
            if (header->nlmsg_len != size) {
                throw Error(fmt::format("set element message of {} bytes, {} expected", header->nlmsg_len, size));
            }
            // Drops the slack so the next message starts right after this one and the recorded
            // offsets stay exact.
            batch.bytes.resize(offset + size);
            batch.messages.push_back({seq, offset, index});
        }
    }
    // When no addition had addresses, the batch is only its begin and end, and `messages` stays
    // empty.
    put_batch_edge(batch.bytes, next_seq++, false);
    return batch;
}

// `offset` counts from the start of the set-element `message`; the element matched is the one
// whose span [start, start + nla_len) contains it.
std::optional<IpAddress> element_at(std::span<const std::uint8_t> message, std::size_t offset) {
    const auto& header = *reinterpret_cast<const nlmsghdr*>(message.data());
    const FirstAttributes<NFTA_SET_ELEM_LIST_MAX> list(header, sizeof(nfgenmsg));
    const nlattr* elements = list.get(NFTA_SET_ELEM_LIST_ELEMENTS);
    if (elements == nullptr) {
        return std::nullopt;
    }
    std::optional<IpAddress> found;
    networking::for_each_attribute(attribute_payload(*elements), [&](const nlattr& element) {
        const auto start = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(&element) - message.data());
        if (found || offset < start || offset >= start + element.nla_len) {
            return;
        }
        const FirstAttributes<NFTA_SET_ELEM_MAX> parts(attribute_payload(element));
        const nlattr* key = parts.get(NFTA_SET_ELEM_KEY);
        if (key == nullptr) {
            return;
        }
        const auto value = FirstAttributes<NFTA_DATA_MAX>(attribute_payload(*key)).bytes(NFTA_DATA_VALUE);
        std::array<std::uint8_t, 16> bytes{};
        // Only IPv4 and IPv6 key lengths give an address; others are passed over.
        if (value.size() != 4 && value.size() != 16) {
            return;
        }
        std::copy(value.begin(), value.end(), bytes.begin());
        const bool end = (ntohl(parts.u32(NFTA_SET_ELEM_FLAGS).value_or(0)) & NFT_SET_ELEM_INTERVAL_END) != 0;
        if (end) {
            decrement(std::span(bytes.data(), value.size()));
        }
        found = value.size() == 4 ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}) : IpAddress::v6(bytes);
    });
    return found;
}

// Only table and set name are sent; NLM_F_ACK makes the kernel follow its reply with an
// acknowledgement.
std::vector<std::uint8_t> build_get_set(std::string_view table, std::string_view set, std::uint32_t seq) {
    const SetPtr request = named_set(table, set);
    std::vector<std::uint8_t> bytes;
    nlmsghdr* header = put_message(bytes, 0, message_overhead(table, set), NFT_MSG_GETSET, NLM_F_ACK, seq);
    nftnl_set_nlmsg_build_payload(header, request.get());
    return finish(std::move(bytes));
}

std::vector<std::uint8_t> build_get_element(std::string_view table, std::string_view set, const IpAddress& address,
                                            std::uint32_t seq) {
    const SetPtr request = named_set(table, set);
    add_element(request.get(), address.octets(), 0, false);
    std::vector<std::uint8_t> bytes;
    // Sized as a hash element whatever the set's kind, since the request carries the address as
    // its only key.
    const std::size_t size = message_overhead(table, set) + encoded_size({SetKind::Hash, 0}, address);
    nlmsghdr* header = put_message(bytes, 0, size, NFT_MSG_GETSETELEM, NLM_F_ACK, seq);
    nftnl_set_elems_nlmsg_build_payload(header, request.get());
    return finish(std::move(bytes));
}

// Key length and flags arrive in network byte order; a reply without flags reads as a hash set.
std::optional<SetShape> shape_of(const nlmsghdr& reply) {
    const FirstAttributes<NFTA_SET_MAX> attributes(reply, sizeof(nfgenmsg));
    const auto key_length = attributes.u32(NFTA_SET_KEY_LEN);
    if (!key_length) {
        return std::nullopt;
    }
    const std::uint32_t flags = ntohl(attributes.u32(NFTA_SET_FLAGS).value_or(0));
    return SetShape{(flags & NFT_SET_INTERVAL) != 0 ? SetKind::Interval : SetKind::Hash, ntohl(*key_length)};
}

// Keys are copied as they arrive, without the decrement element_at applies to end keys; elements
// without a key are skipped.
std::vector<ListedElement> elements_of(const nlmsghdr& reply) {
    std::vector<ListedElement> listed;
    const FirstAttributes<NFTA_SET_ELEM_LIST_MAX> list(reply, sizeof(nfgenmsg));
    const nlattr* elements = list.get(NFTA_SET_ELEM_LIST_ELEMENTS);
    if (elements == nullptr) {
        return listed;
    }
    networking::for_each_attribute(attribute_payload(*elements), [&](const nlattr& element) {
        const FirstAttributes<NFTA_SET_ELEM_MAX> parts(attribute_payload(element));
        const nlattr* key = parts.get(NFTA_SET_ELEM_KEY);
        if (key == nullptr) {
            return;
        }
        const auto value = FirstAttributes<NFTA_DATA_MAX>(attribute_payload(*key)).bytes(NFTA_DATA_VALUE);
        listed.push_back({{value.begin(), value.end()},
                          (ntohl(parts.u32(NFTA_SET_ELEM_FLAGS).value_or(0)) & NFT_SET_ELEM_INTERVAL_END) != 0});
    });
    return listed;
}

}  // namespace tarnwick::netfilter
