#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/ip_address.hpp"
#include "netfilter/set_element_writer.hpp"

namespace tarnwick::netfilter {

// One NFNL batch adding set elements: batch begin, NFT_MSG_NEWSETELEM messages, batch end, each
// under its own sequence number.
struct SetElementBatch {
    struct Message {
        std::uint32_t seq = 0;
        std::size_t offset = 0;    // of its header in `bytes`
        std::size_t addition = 0;  // index of the addition it carries elements of
    };

    std::vector<std::uint8_t> bytes;
    std::uint32_t begin_seq = 0;
    std::vector<Message> messages;

    // The bytes of message `index`, nlmsg_len of them.
    std::span<const std::uint8_t> message(std::size_t index) const;
};

// The attribute nest that holds a message's elements carries at most this many bytes, header included:
// its length field has 16 bits.
inline constexpr std::size_t kElementNestLimit = 0xffff;

// Encodes `additions` for the table `table` of the inet family, splitting a set's elements over as
// many messages as the nest limit needs. A hash set gets each address as its key; an interval set
// gets [a, a+1) as a start and an end element, and the all-ones address a start element marked
// open. Sequence numbers are taken from `next_seq` onwards. Additions without addresses send nothing;
// the batch holds no message when none has addresses. Throws SetWriteError (EINVAL) for an address
// whose length is not the set's key length.
SetElementBatch build_set_element_batch(std::string_view table, std::span<const SetAddition> additions,
                                        std::uint32_t& next_seq);

// The address of the element at `offset` of a NEWSETELEM `message` (the offset of that element's
// attribute or of one inside it, as an extended acknowledgement gives it); the address an end element
// closes is its key less one. Nullopt when the offset is not inside an element.
std::optional<IpAddress> element_at(std::span<const std::uint8_t> message, std::size_t offset);

// NFT_MSG_GETSET for one set of the inet table, acknowledged.
std::vector<std::uint8_t> build_get_set(std::string_view table, std::string_view set, std::uint32_t seq);
// NFT_MSG_GETSETELEM asking for the element that holds `address`, acknowledged.
std::vector<std::uint8_t> build_get_element(std::string_view table, std::string_view set, const IpAddress& address,
                                            std::uint32_t seq);

// From the kernel's NFT_MSG_NEWSET reply; nullopt when it carries no key length.
std::optional<SetShape> shape_of(const nlmsghdr& reply);

// The elements of a NFT_MSG_NEWSETELEM reply.
struct ListedElement {
    std::vector<std::uint8_t> key;
    bool interval_end = false;
};
std::vector<ListedElement> elements_of(const nlmsghdr& reply);

}  // namespace tarnwick::netfilter
