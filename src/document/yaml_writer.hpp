#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::document {

// `text` as a YAML double-quoted scalar that reads back as exactly `text`: quotes, backslashes, line
// breaks, control characters, DEL and the Unicode line separators are escaped. Throws Error when
// `text` is not UTF-8.
std::string yaml_quoted(std::string_view text);

// Block-style YAML, one entry per line, two blanks per level. Values are given in YAML form
// (yaml_quoted strings, or plain true, 42, null).
class YamlWriter {
public:
    void entry(std::string_view key, std::string_view value);
    // "key:" with the entries up to end_mapping below it.
    void begin_mapping(std::string_view key);
    void end_mapping();
    // "key:" with one "- value" line per value, or "key: []".
    void scalar_list(std::string_view key, std::span<const std::string> values);
    // "key:" with the items up to end_list below it; each item is a mapping started by begin_item.
    void begin_list(std::string_view key);
    void begin_item();
    void end_list();

    std::string take() && { return std::move(out_); }

private:
    void start_line();

    std::string out_;
    std::size_t indent_ = 0;
    bool item_pending_ = false;
};

}  // namespace tarnwick::document
