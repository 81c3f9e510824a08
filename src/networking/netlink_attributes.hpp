#pragma once

#include <array>
#include <cstdint>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <optional>
#include <span>

#include "networking/netlink_message.hpp"

namespace tarnwick::networking {

// NLMSG_HDRLEN and NLA_HDRLEN in size_t arithmetic.
constexpr std::size_t kMessageHeaderLen = netlink_align(sizeof(nlmsghdr));
constexpr std::size_t kAttributeHeaderLen = netlink_align(sizeof(nlattr));

// The attribute stream of a message after its family header of `header_len` bytes.
inline std::span<const std::uint8_t> message_attributes(const nlmsghdr& message, std::size_t header_len) noexcept {
    const auto bytes = message_bytes(message);
    const std::size_t start = kMessageHeaderLen + netlink_align(header_len);
    return start <= bytes.size() ? bytes.subspan(start) : std::span<const std::uint8_t>{};
}

// An attribute's payload; for a nest, its attribute stream.
inline std::span<const std::uint8_t> attribute_payload(const nlattr& nest) noexcept {
    return {static_cast<const std::uint8_t*>(mnl_attr_get_payload(&nest)), mnl_attr_get_payload_len(&nest)};
}

// Calls `fn` with each attribute of `stream` in order, up to the first one that does not fit.
template <typename Fn>
void for_each_attribute(std::span<const std::uint8_t> stream, Fn&& fn) {
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto* attr = reinterpret_cast<const nlattr*>(stream.data() + at);
        if (!mnl_attr_ok(attr, static_cast<int>(stream.size() - at))) {
            return;
        }
        fn(*attr);
        at += netlink_align(attr->nla_len);
    }
}

// The first attribute of each type up to MaxType in one attribute stream.
template <std::uint16_t MaxType>
class FirstAttributes {
public:
    explicit FirstAttributes(std::span<const std::uint8_t> stream) {
        for_each_attribute(stream, [this](const nlattr& attr) {
            const std::uint16_t type = mnl_attr_get_type(&attr);
            if (type <= MaxType && found_[type] == nullptr) {
                found_[type] = &attr;
            }
        });
    }
    FirstAttributes(const nlmsghdr& message, std::size_t header_len)
        : FirstAttributes(message_attributes(message, header_len)) {}

    bool has(std::uint16_t type) const { return found_[type] != nullptr; }
    const nlattr* get(std::uint16_t type) const { return found_[type]; }

    // In the byte order the kernel wrote it.
    std::optional<std::uint32_t> u32(std::uint16_t type) const {
        const nlattr* attr = found_[type];
        if (attr == nullptr || mnl_attr_get_payload_len(attr) != sizeof(std::uint32_t)) {
            return std::nullopt;
        }
        return mnl_attr_get_u32(attr);
    }

    std::span<const std::uint8_t> bytes(std::uint16_t type) const {
        const nlattr* attr = found_[type];
        return attr == nullptr ? std::span<const std::uint8_t>{} : attribute_payload(*attr);
    }

private:
    std::array<const nlattr*, MaxType + 1> found_{};
};

}  // namespace tarnwick::networking
