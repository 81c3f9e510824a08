#include "process/args_list_text.hpp"

#include <fmt/format.h>

namespace tarnwick::process {

std::string quoted_argument(std::string_view argument) {
    std::string out;
    out.reserve(argument.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < argument.size(); ++i) {
        const auto byte = static_cast<unsigned char>(argument[i]);
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xc2 && i + 1 < argument.size() && static_cast<unsigned char>(argument[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(argument[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the second block of control characters, as UTF-8.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(argument[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    out.push_back('"');
    return out;
}

std::string args_list_text(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += quoted_argument(args[i]);
    }
    out += "]";
    return out;
}

}  // namespace tarnwick::process
