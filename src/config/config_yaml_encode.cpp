/*
 * Writes a Config as YAML through YamlWriter, walking the field tables. write_fields visits each
 * key of a struct. write_field picks the form of one value and recurses into nested structs and
 * lists of structs. The two are declared apart because each calls the other.
 */
#include <type_traits>
#include <vector>

#include "config/config_encode.hpp"
#include "config/config_fields.hpp"
#include "document/yaml_writer.hpp"

namespace tarnwick::config {

using document::yaml_quoted;
using document::YamlWriter;

namespace {

// A scalar as YAML text: strings and the values with a text form quoted, so that they read back as
// strings; booleans, numbers and the restart policy plain.
template <typename T>
std::string scalar_text(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return yaml_quoted(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, RestartPolicy>) {
        return std::string(restart_policy_name(value));
    } else {
        return yaml_quoted(value.to_string());
    }
}

template <typename T>
void write_fields(YamlWriter& w, const T& value);

template <typename T>
void write_field(YamlWriter& w, std::string_view key, const T& value) {
    if constexpr (HasFields<T>) {
        w.begin_mapping(key);
        write_fields(w, value);
        w.end_mapping();
    } else if constexpr (kIsList<T>) {
        if constexpr (HasFields<typename T::value_type>) {
            // An empty list of structs is written inline as [] so the key still carries a value.
            if (value.empty()) {
                w.entry(key, "[]");
                return;
            }
            w.begin_list(key);
            for (const auto& item : value) {
                w.begin_item();
                write_fields(w, item);
            }
            w.end_list();
        } else {
            std::vector<std::string> texts;
            texts.reserve(value.size());
            for (const auto& item : value) {
                texts.push_back(scalar_text(item));
            }
            w.scalar_list(key, texts);
        }
    } else if constexpr (kIsOptional<T>) {
        // An absent optional is written as plain null, while a present string is quoted, so the
        // string "null" stays distinct from absence.
        w.entry(key, value ? scalar_text(*value) : "null");
    } else {
        w.entry(key, scalar_text(value));
    }
}

template <typename T>
void write_fields(YamlWriter& w, const T& value) {
    Fields<T>::each(value, [&](std::string_view key, const auto& member, Presence = Presence::Optional) {
        write_field(w, key, member);
    });
}

}  // namespace

std::string encode_config_yaml(const Config& config) {
    YamlWriter w;
    // The root Config's keys are written at top level, not under a mapping of their own.
    write_fields(w, config);
    return std::move(w).take();
}

}  // namespace tarnwick::config
