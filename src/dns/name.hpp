#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxLabelLength = 63;
// Wire length of a whole name: every label with its length byte, plus the root byte.
inline constexpr std::size_t kMaxNameLength = 255;
// As many as a name can have labels; more can only be pointers to pointers, which no encoder writes
// and which would let a small message cost a long walk per name.
inline constexpr std::size_t kMaxPointers = 127;

enum class NameFailure : std::uint8_t {
    None,
    Truncated,        // the message ends inside the name
    BadLabelType,     // a length byte of the reserved forms 0x40 or 0x80
    BadPointer,       // a compression pointer that does not point strictly backwards
    TooLong,          // more than 255 bytes once decompressed
    TooManyPointers,  // more than 127 compression pointers
};

std::string_view describe(NameFailure failure);

namespace detail {

struct NameWalk {
    NameFailure failure = NameFailure::None;
    // Offset just past the name where it is written (after its first pointer, if any).
    std::size_t end = 0;
    // Decompressed wire length, root byte included.
    std::size_t wire_length = 0;
};

// Walks the name at `start`, calling `on_label(std::span<const std::uint8_t>)` for every label but
// the root. A pointer must point before the start of the name, and every further pointer before the
// target of the one before it, so a walk ends after at most one pass over the message; pointers into
// the header are refused.
template <typename OnLabel>
NameWalk walk_name(std::span<const std::uint8_t> message, std::size_t start, OnLabel&& on_label) {
    NameWalk walk;
    std::size_t pos = start;
    std::size_t bound = start;
    bool jumped = false;
    std::size_t length = 1;
    std::size_t pointers = 0;
    for (;;) {
        if (pos >= message.size()) {
            walk.failure = NameFailure::Truncated;
            return walk;
        }
        const std::uint8_t head = message[pos];
        if (head == 0) {
            if (!jumped) {
                walk.end = pos + 1;
            }
            walk.wire_length = length;
            return walk;
        }
        switch (head & 0xC0) {
            case 0x00: {
                if (pos + 1 + head > message.size()) {
                    walk.failure = NameFailure::Truncated;
                    return walk;
                }
                length += std::size_t{head} + 1;
                if (length > kMaxNameLength) {
                    walk.failure = NameFailure::TooLong;
                    return walk;
                }
                on_label(message.subspan(pos + 1, head));
                pos += std::size_t{head} + 1;
                break;
            }
            case 0xC0: {
                if (pos + 2 > message.size()) {
                    walk.failure = NameFailure::Truncated;
                    return walk;
                }
                const std::size_t target = (std::size_t{head & 0x3Fu} << 8) | message[pos + 1];
                if (target >= bound || target < kHeaderSize) {
                    walk.failure = NameFailure::BadPointer;
                    return walk;
                }
                if (++pointers > kMaxPointers) {
                    walk.failure = NameFailure::TooManyPointers;
                    return walk;
                }
                if (!jumped) {
                    walk.end = pos + 2;
                    jumped = true;
                }
                bound = target;
                pos = target;
                break;
            }
            default: walk.failure = NameFailure::BadLabelType; return walk;
        }
    }
}

}  // namespace detail

// A name inside a message, possibly compressed. It points into bytes that the caller keeps alive;
// the names a parsed message hands out have been checked, so walking them cannot fail.
class NameView {
public:
    NameView() = default;
    NameView(std::span<const std::uint8_t> message, std::uint16_t offset)
        : message_(message.data()), size_(static_cast<std::uint16_t>(message.size())), offset_(offset) {}

    std::span<const std::uint8_t> message() const noexcept { return {message_, size_}; }
    std::uint16_t offset() const noexcept { return offset_; }

    template <typename OnLabel>
    void for_each_label(OnLabel&& on_label) const {
        detail::walk_name(message(), offset_, on_label);
    }

    bool is_root() const;
    std::size_t label_count() const;
    // Decompressed wire length, root byte included.
    std::size_t wire_length() const;
    // Appends the decompressed wire form.
    void append_wire(std::vector<std::uint8_t>& out) const;

    // The name as shown everywhere: labels in the "xn--" form decoded to Unicode, every other byte
    // that is not printable ASCII written \DDD (decimal), a dot or backslash inside a label escaped
    // with a backslash, and a final dot. The root name is ".".
    std::string to_text() const;
    // The same without the Unicode decoding: plain ASCII that from_text reads back to the same name.
    std::string to_ascii_text() const;

private:
    const std::uint8_t* message_ = nullptr;
    std::uint16_t size_ = 0;
    std::uint16_t offset_ = 0;
};

// Appends one label's text: the decoded form of an "xn--" label when `decode_idna` is set and the
// label decodes cleanly, else the escaped ASCII form.
void append_label_text(std::span<const std::uint8_t> label, bool decode_idna, std::string& out);

// Appends the Unicode form of an "xn--" label and returns true when it decodes as a question
// name's label would; appends nothing and returns false otherwise.
bool append_ace_label_unicode(std::span<const std::uint8_t> label, std::string& out);

// A name in uncompressed wire form, owned.
class WireName {
public:
    // The root name.
    WireName();

    // Presentation text: labels separated by dots, a final dot optional, "." alone for the root; a
    // backslash escapes the next character or, with three decimal digits, gives a byte. No IDNA
    // conversion. Throws Error on an empty label, a label over 63 bytes, a name over 255 bytes or a
    // bad escape.
    static WireName from_text(std::string_view text);
    static WireName from_view(const NameView& name);

    NameView view() const { return NameView(bytes_, 0); }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

    friend bool operator==(const WireName&, const WireName&) = default;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tarnwick::dns
