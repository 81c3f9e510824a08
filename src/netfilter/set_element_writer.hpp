#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::netfilter {

enum class SetKind : std::uint8_t { Hash, Interval };

// How the kernel holds one set: interval or hash, and the key length in bytes (4 or 16).
struct SetShape {
    SetKind kind = SetKind::Hash;
    std::uint32_t key_length = 0;

    friend bool operator==(const SetShape&, const SetShape&) = default;
};

// The addresses one transaction adds to one set of the inet table, encoded for `shape`.
struct SetAddition {
    std::string set;
    SetShape shape;
    std::vector<IpAddress> addresses;  // of shape.key_length bytes each; duplicates are harmless
};

// Why a transaction failed. The innermost message is the kernel's errno text; the one above it names
// the element (or the set) the kernel pointed at, when known.
class SetWriteError : public Error {
public:
    SetWriteError(Error error, int errno_value, std::optional<std::string> set, std::optional<IpAddress> element);

    // The kernel's answer; 0 when the outcome is unknown.
    int errno_value() const noexcept { return errno_value_; }
    // No answer came (a read timed out or overran): the batch may have committed.
    bool outcome_unknown() const noexcept { return errno_value_ == 0; }
    const std::optional<std::string>& set() const noexcept { return set_; }
    const std::optional<IpAddress>& element() const noexcept { return element_; }

private:
    int errno_value_;
    std::optional<std::string> set_;
    std::optional<IpAddress> element_;
};

// One NETLINK_NETFILTER socket of the calling thread's network namespace, kept open between batches.
// Every call blocks (the kernel commits inside sendmsg); call it off the runtime's workers. Not for
// two threads at once.
class SetElementWriter {
public:
    // How long a read waits for the kernel's next acknowledgement before the outcome is unknown.
    static constexpr std::chrono::seconds kAckTimeout{5};

    // Throws Error (socket, bind, options).
    static SetElementWriter open();

    bool is_open() const noexcept { return static_cast<bool>(fd_); }

    // One transaction: every addition in one NFNL batch, a set's elements split over as many messages
    // as the attribute nest size needs. Throws SetWriteError; after an unknown outcome the socket is
    // closed (is_open() false) so no stale acknowledgement meets the next batch.
    void add_elements(std::string_view table, std::span<const SetAddition> additions);

    // The set's kind and key length; nullopt when the set or its table does not exist. Throws Error.
    std::optional<SetShape> shape(std::string_view table, std::string_view set);

    // True when an element of the set holds `address`: the exact element, or a range around it (for an
    // interval set the kernel answers with the start element of the range that holds the address).
    // Throws Error, also when the set or its table does not exist.
    bool holds(std::string_view table, std::string_view set, const SetShape& shape, const IpAddress& address);

private:
    SetElementWriter(UniqueFd fd, std::uint32_t port_id) : fd_(std::move(fd)), port_id_(port_id) {}

    UniqueFd fd_;
    std::uint32_t port_id_ = 0;
    std::uint32_t next_seq_ = 1;
};

// For the trace record: the `nft -f -` text of the same additions, one "add element inet T S { a, b }"
// line per addition that adds something.
std::string build_set_additions_script(std::string_view table, std::span<const SetAddition> additions);

}  // namespace tarnwick::netfilter
