#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::netfilter {

// The words of "nft {verb} table {family} {name}". Built outside the coroutines that run it: g++ 12
// mishandles braced lists in a full-expression with co_await.
inline std::vector<std::string> nft_table_command(std::string_view verb, std::string_view family,
                                                  std::string_view name) {
    return {std::string(verb), "table", std::string(family), std::string(name)};
}

}  // namespace tarnwick::netfilter
