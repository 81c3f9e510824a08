/*
 * Builds the JSON form of a Config by walking the same field tables as the decoder. Structs become
 * objects whose keys keep table order, and lists become arrays. Absent optionals become null, and
 * values with a text form use their to_string.
 */
#include <type_traits>

#include "config/config_encode.hpp"
#include "config/config_fields.hpp"
#include "config/config_json.hpp"

namespace tarnwick::config {
namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json to_json(const T& value) {
    if constexpr (HasFields<T>) {
        ordered_json out = ordered_json::object();
        Fields<T>::each(value, [&](std::string_view key, const auto& member, Presence = Presence::Optional) {
            out[std::string(key)] = to_json(member);
        });
        return out;
    } else if constexpr (kIsList<T>) {
        ordered_json out = ordered_json::array();
        for (const auto& item : value) {
            out.push_back(to_json(item));
        }
        return out;
    } else if constexpr (kIsOptional<T>) {
        return value ? to_json(*value) : ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return ordered_json(value);
    } else if constexpr (std::is_same_v<T, RestartPolicy>) {
        return ordered_json(restart_policy_name(value));
    } else {
        return ordered_json(value.to_string());
    }
}

}  // namespace

ordered_json config_to_json(const Config& config) { return to_json(config); }

std::string encode_config_json(const Config& config) {
    // Indent -1 gives one compact line. ensure_ascii false keeps non-ASCII text as UTF-8. The
    // replace handler swaps invalid bytes for U+FFFD instead of throwing.
    return config_to_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwick::config
