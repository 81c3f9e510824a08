/*
 * Formats an argument vector for log records as a bracketed, comma-separated list of quoted items.
 */
#include "process/args_list_text.hpp"

#include "common/debug_quoted.hpp"

namespace tarnwick::process {

std::string args_list_text(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += text::debug_quoted(args[i]);
    }
    out += "]";
    return out;
}

}  // namespace tarnwick::process
