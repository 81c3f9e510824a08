#include "dns/upstream_answer_check.hpp"

namespace tarnwick::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kResponseBit = 0x80;  // QR, the top bit of the third byte

}  // namespace

bool answers_request(std::span<const std::uint8_t> answer, std::uint16_t request_id) noexcept {
    return answer.size() >= kHeaderSize && message_id(answer) == request_id && (answer[2] & kResponseBit) != 0;
}

}  // namespace tarnwick::dns
