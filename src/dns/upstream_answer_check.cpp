#include "dns/upstream_answer_check.hpp"

#include <algorithm>
#include <array>

#include "dns/name.hpp"

namespace tarnwick::dns {
namespace {

constexpr std::uint8_t kResponseBit = 0x80;    // QR, the top bit of the third byte
constexpr std::uint8_t kRcodeBits = 0x0F;      // the header's response code, in the fourth byte
constexpr std::size_t kQuestionFixedPart = 4;  // type and class after the name

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t pos) noexcept {
    return static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
}

// A name decompressed into length-prefixed labels with ASCII letters in lower case. Length bytes
// are at most 63, below 'A', so folding never touches them.
struct FoldedName {
    std::array<std::uint8_t, kMaxNameLength> bytes;
    std::size_t size = 0;

    void add(std::span<const std::uint8_t> label) noexcept {
        bytes[size++] = static_cast<std::uint8_t>(label.size());
        for (const auto byte : label) {
            bytes[size++] = byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte | 0x20) : byte;
        }
    }

    friend bool operator==(const FoldedName& a, const FoldedName& b) noexcept {
        return a.size == b.size &&
               std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.size), b.bytes.begin());
    }
};

// Whether the questions from `pos` on are those of the request; `answer` holds at least as many.
bool same_questions(std::span<const std::uint8_t> answer, std::span<const Question> asked) noexcept {
    std::size_t pos = kHeaderSize;
    for (const auto& question : asked) {
        FoldedName theirs;
        const auto walk =
            detail::walk_name(answer, pos, [&](std::span<const std::uint8_t> label) { theirs.add(label); });
        if (walk.failure != NameFailure::None || walk.end + kQuestionFixedPart > answer.size()) {
            return false;
        }
        pos = walk.end;
        if (read_u16(answer, pos) != question.type || read_u16(answer, pos + 2) != question.klass) {
            return false;
        }
        pos += kQuestionFixedPart;
        FoldedName ours;
        question.name.for_each_label([&](std::span<const std::uint8_t> label) { ours.add(label); });
        if (!(ours == theirs)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool answers_request(std::span<const std::uint8_t> answer, const Message& request) noexcept {
    if (answer.size() < kHeaderSize || message_id(answer) != request.header().id || (answer[2] & kResponseBit) == 0) {
        return false;
    }
    const auto asked = request.questions();
    if (asked.empty()) {
        return true;
    }
    const std::size_t count = read_u16(answer, 4);
    if (count == 0) {
        return (answer[3] & kRcodeBits) != response_code::NoError;
    }
    return count == asked.size() && same_questions(answer, asked);
}

}  // namespace tarnwick::dns
