#include "common/debug_quoted.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tarnwick::text {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const std::int32_t c = utf8::next(text, pos);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if ((c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tarnwick::text
