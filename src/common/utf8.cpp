/*
 * Wrappers that run ICU's UTF-8 macros over std::string_view with size_t offsets. next and
 * previous are the checked steps that the rest of the text code builds on. decode and append are
 * unchecked and meant for bytes or code points already known to be valid. find_invalid and the
 * lossy conversion loop with next across a whole string.
 */
#include "common/utf8.hpp"

#include <unicode/utf8.h>

namespace tarnwick::utf8 {
namespace {

const std::uint8_t* bytes_of(std::string_view s) noexcept { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::int32_t next(std::string_view s, std::size_t& pos) {
    const std::uint8_t* bytes = bytes_of(s);
    const std::size_t length = s.size();
    UChar32 c = 0;
    U8_NEXT(bytes, pos, length, c);
    return c;
}

std::int32_t previous(std::string_view s, std::size_t start, std::size_t& end) {
    // ICU's backward step takes 32-bit offsets; a step never reaches back more than four bytes.
    const std::size_t base = end - start > 4 ? end - 4 : start;
    const std::uint8_t* bytes = bytes_of(s.substr(base));
    auto index = static_cast<std::int32_t>(end - base);
    UChar32 c = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"  // inside ICU's macro
    U8_PREV(bytes, 0, index, c);
#pragma GCC diagnostic pop
    end = base + static_cast<std::size_t>(index);
    return c;
}

std::size_t sequence_length(std::string_view s, std::size_t pos) {
    std::size_t end = pos;
    return next(s, end) < 0 ? 0 : end - pos;
}

// U8_NEXT_UNSAFE checks nothing, so the bytes at pos must already be one well-formed sequence,
// such as one that sequence_length accepted. length only limits the view taken.
char32_t decode(std::string_view s, std::size_t pos, std::size_t length) {
    const std::uint8_t* bytes = bytes_of(s.substr(pos, length));
    std::size_t index = 0;
    UChar32 c = 0;
    U8_NEXT_UNSAFE(bytes, index, c);
    return static_cast<char32_t>(c);
}

void append(std::string& out, char32_t code_point) {
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, code_point);
    out.append(reinterpret_cast<const char*>(buffer), length);
}

std::optional<std::size_t> find_invalid(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        if (next(s, pos) < 0) {
            return start;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::utf8

namespace tarnwick::text {

std::string from_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        // A failed step has already moved pos past the maximal ill-formed subpart, so one U+FFFD
        // stands for that whole stretch.
        if (utf8::next(bytes, pos) < 0) {
            out.append(kReplacement);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace tarnwick::text
