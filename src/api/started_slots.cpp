/*
 * Renumbers a reloaded configuration's apps to the slots their namespaces got at start-up, and
 * drops any app with no started namespace.
 */
#include "api/started_slots.hpp"

#include "common/client_text.hpp"
#include "common/log.hpp"

namespace tarnwick::api {

std::vector<config::NamespaceConfig> onto_started_slots(std::vector<config::NamespaceConfig> apps,
                                                        const StartedSlots& slots) {
    std::vector<config::NamespaceConfig> out;
    out.reserve(apps.size());
    for (auto& app : apps) {
        const auto slot = slots.find(app.name);
        if (slot == slots.end()) {
            TW_WARN(log::target::api,
                    "app={} has no running namespace; its rules stay out of nftables until the next start",
                    log::client_text(app.name));
            continue;
        }
        // The start-up slot replaces any index the new configuration gave. For example, an app
        // renumbered from 3 to 1 keeps slot 3.
        app.index = slot->second;
        out.push_back(std::move(app));
    }
    return out;
}

}  // namespace tarnwick::api
