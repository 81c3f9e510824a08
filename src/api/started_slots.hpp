#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tarnwick::api {

// The slot of each app whose namespace start-up built, by app name. A replaced configuration may
// number its apps otherwise, but the namespaces, their marks and their tables keep these slots until
// the next start.
using StartedSlots = std::map<std::string, std::uint16_t, std::less<>>;

// The slots as start-up numbered them: every app of the start-up configuration that has a running
// supervisor (`started` holds the names of those apps).
template <typename StartedNames>
StartedSlots started_slots_of(const config::Config& startup_config, const StartedNames& started) {
    StartedSlots slots;
    for (const auto& app : startup_config.apps) {
        if (started.contains(app.name)) {
            slots.emplace(app.name, app.index);
        }
    }
    return slots;
}

// The apps a route reload may write: each with the slot of the started namespace of its name, in
// their order. An app without one is left out, with a warning, so that its rules never take the
// mark of another app's namespace.
std::vector<config::NamespaceConfig> onto_started_slots(std::vector<config::NamespaceConfig> apps,
                                                        const StartedSlots& slots);

}  // namespace tarnwick::api
