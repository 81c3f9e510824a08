/*
 * Builds one nft script that adds each addition's addresses to its set in `table`, one element
 * line per addition, in order.
 */
#include "netfilter/nft_scripts.hpp"
#include "netfilter/set_element_writer.hpp"

namespace tarnwick::netfilter {

std::string build_set_additions_script(std::string_view table, std::span<const SetAddition> additions) {
    std::string out;
    for (const auto& addition : additions) {
        append_element_line(out, table, addition.set, addition.addresses);
    }
    return out;
}

}  // namespace tarnwick::netfilter
