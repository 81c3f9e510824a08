/*
 * Helpers that work on the raw YAML source and on scalars decoded by yaml-cpp. opening_quote and
 * is_closed together tell whether a quoted scalar that starts at a parser mark ever ends.
 * with_escapes_decoded re-encodes lone bytes as code points.
 */
#include "document/yaml_scalar_text.hpp"

#include "common/utf8.hpp"

namespace tarnwick::document {

std::optional<std::size_t> opening_quote(std::string_view source, std::size_t offset) {
    while (offset < source.size()) {
        const char c = source[offset];
        if (c == '"' || c == '\'') {
            return offset;
        }
        // Tags and anchors are skipped to the next blank, and comments to the line end; the first
        // other character decides, so a quote gives its offset and anything else means plain or
        // block.
        if (c == '!' || c == '&') {
            offset = source.find_first_of(" \t\r\n", offset);
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++offset;
        } else if (c == '#') {
            offset = source.find('\n', offset);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_closed(std::string_view source, std::size_t quote) {
    const char style = source[quote];
    for (std::size_t i = quote + 1; i < source.size(); ++i) {
        // Inside double quotes a backslash hides the next byte, so an escaped quote does not close
        // the scalar.
        if (style == '"' && source[i] == '\\') {
            ++i;
        } else if (source[i] == style) {
            if (style == '"' || i + 1 >= source.size() || source[i + 1] != '\'') {
                return true;
            }
            ++i;  // '' stands for one quote
        }
    }
    return false;
}

std::string with_escapes_decoded(const std::string& value) {
    // Valid text is returned unchanged; otherwise every byte that starts no sequence is appended
    // as its own code point.
    if (!utf8::find_invalid(value)) {
        return value;
    }
    std::string out;
    out.reserve(value.size() + 2);
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t length = utf8::sequence_length(value, pos);
        if (length == 0) {
            utf8::append(out, static_cast<unsigned char>(value[pos]));
            ++pos;
        } else {
            out.append(value, pos, length);
            pos += length;
        }
    }
    return out;
}

}  // namespace tarnwick::document
