#include "config/interface_name.hpp"

#include <unicode/uchar.h>

#include "common/utf8.hpp"

namespace tarnwick::config {

bool is_valid_interface_name(std::string_view name) {
    // IFNAMSIZ is 16 with the terminating NUL.
    constexpr std::size_t kMaxLength = 15;
    if (name.empty() || name.size() > kMaxLength || name == "." || name == "..") {
        return false;
    }
    std::size_t pos = 0;
    while (pos < name.size()) {
        const auto byte = static_cast<unsigned char>(name[pos]);
        if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == ':' || byte == ' ' || byte == '"' || byte == '\\') {
            return false;
        }
        const std::size_t length = utf8::sequence_length(name, pos);
        if (length == 0) {
            // Not UTF-8: a byte the kernel takes as it is and nft never sees as a quote or a break.
            ++pos;
            continue;
        }
        const auto c = static_cast<UChar32>(utf8::decode(name, pos, length));
        if (u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            return false;
        }
        pos += length;
    }
    return true;
}

}  // namespace tarnwick::config
