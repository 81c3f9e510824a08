#include "main/rules_db_path.hpp"

#include <array>
#include <string_view>

namespace tarnwick::daemon {
namespace {

// Component by component, so /etc/tarnwick2 is not under /etc/tarnwick.
bool lies_under_etc_tarnwick(const std::filesystem::path& path) {
    constexpr std::array<std::string_view, 3> kPrefix = {"/", "etc", "tarnwick"};
    auto component = path.begin();
    for (const auto expected : kPrefix) {
        if (component == path.end() || component->native() != expected) {
            return false;
        }
        ++component;
    }
    return true;
}

}  // namespace

std::filesystem::path default_rules_db_path(const std::filesystem::path& config_path) {
    if (lies_under_etc_tarnwick(config_path)) {
        return "/var/lib/tarnwick/rules.sqlite3";
    }
    // replace_extension treats a name whose only dot leads it (".hidden") as having no extension.
    return std::filesystem::path(config_path).replace_extension("sqlite3");
}

}  // namespace tarnwick::daemon
