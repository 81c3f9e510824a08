/*
 * A byte-level from_utf8_lossy that classifies lead bytes itself instead of calling ICU. classify
 * gives the sequence length and the allowed range of the second byte. The loop then checks the
 * continuation bytes against that range. A sequence that is broken or cut short by the end of
 * input yields one U+FFFD for the bytes taken so far.
 */
#include "common/utf8_lossy.hpp"

namespace tarnwick::text {
namespace {

struct Lead {
    std::size_t length;     // 0: never starts a sequence
    unsigned char low;      // allowed range of the second byte
    unsigned char high;
};

Lead classify(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

}  // namespace

std::string from_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = classify(b);
        if (lead.length == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        unsigned char low = lead.low;
        unsigned char high = lead.high;
        while (taken < lead.length && i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            if (next < low || next > high) {
                break;
            }
            // Only the second byte has a narrowed range; every later continuation byte may be 0x80
            // to 0xBF. Example: E0 A0 80 is kept. For E0 80, the loop stops at taken 1 and emits
            // one U+FFFD for E0 alone, and 80 is then replaced on its own.
            low = 0x80;
            high = 0xBF;
            ++taken;
        }
        if (taken == lead.length) {
            out.append(bytes.substr(i, taken));
        } else {
            out.append(kReplacement);
        }
        i += taken;
    }
    return out;
}

}  // namespace tarnwick::text
