/*
 * Writes YAML text by hand. yaml_quoted turns any UTF-8 string into a double-quoted scalar, and
 * YamlWriter appends block-style lines to one buffer, keeping the current indent and whether the
 * next line opens a list item. Each begin_mapping or begin_list must be matched by its end call,
 * since those only take the indent back.
 */
#include "document/yaml_writer.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace tarnwick::document {
namespace {

// Code points a reader may take as a line break, a byte order mark or a non-character.
bool needs_unicode_escape(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

std::string yaml_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = utf8::sequence_length(text, pos);
        // A byte that starts no valid sequence stops the write, so nothing is ever produced that a
        // reader would refuse.
        if (length == 0) {
            throw Error("string is not valid UTF-8");
        }
        const char32_t c = utf8::decode(text, pos, length);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
                } else if (needs_unicode_escape(c)) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    out.append(text.substr(pos, length));
                }
        }
        pos += length;
    }
    out += '"';
    return out;
}

void YamlWriter::start_line() {
    // A pending item puts "- " in the last two columns of the indent. Under "apps:" at indent 0,
    // begin_list sets the indent to 4, so the item's first line is "  - name: …" and its later
    // entries line up at four blanks; begin_item is only valid inside a list.
    if (item_pending_) {
        out_.append(indent_ - 2, ' ');
        out_ += "- ";
        item_pending_ = false;
    } else {
        out_.append(indent_, ' ');
    }
}

void YamlWriter::entry(std::string_view key, std::string_view value) {
    start_line();
    out_ += fmt::format("{}: {}\n", key, value);
}

void YamlWriter::begin_mapping(std::string_view key) {
    start_line();
    out_ += fmt::format("{}:\n", key);
    indent_ += 2;
}

void YamlWriter::end_mapping() { indent_ -= 2; }

void YamlWriter::scalar_list(std::string_view key, std::span<const std::string> values) {
    if (values.empty()) {
        entry(key, "[]");
        return;
    }
    start_line();
    out_ += fmt::format("{}:\n", key);
    for (const auto& value : values) {
        out_.append(indent_ + 2, ' ');
        out_ += fmt::format("- {}\n", value);
    }
}

void YamlWriter::begin_list(std::string_view key) {
    start_line();
    out_ += fmt::format("{}:\n", key);
    indent_ += 4;
}

void YamlWriter::begin_item() { item_pending_ = true; }

void YamlWriter::end_list() { indent_ -= 4; }

}  // namespace tarnwick::document
