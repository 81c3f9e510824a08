/*
 * Turns a parsed YAML or JSON document into a Config through one recursive template driven by the
 * field tables of config_fields.hpp. Scalars go to the matching Decoder reader, and lists and
 * optionals recurse on their element type. Each struct becomes a list of FieldSpec setters handed
 * to read_struct. Members that no table names, such as the app slot, keep the defaults their
 * struct declares.
 */
#include "config/config_decode.hpp"

#include <type_traits>

#include "config/config_fields.hpp"
#include "document/json_reader.hpp"
#include "document/yaml_reader.hpp"

namespace tarnwick::config {

using document::Decoder;
using document::Document;
using document::FieldSpec;
using document::NodeId;
using document::read_json;
using document::read_yaml;

namespace {

// One value of type T, by the table of its struct or by the kind of its scalar.
template <typename T>
T read_as(Decoder& d, NodeId id) {
    if constexpr (std::is_same_v<T, std::string>) {
        return d.read_string(id);
    } else if constexpr (std::is_same_v<T, bool>) {
        return d.read_bool(id);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return d.read_u64(id);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return d.read_u32(id);
    } else if constexpr (std::is_same_v<T, IpAddress>) {
        return d.read_ip_address(id);
    } else if constexpr (std::is_same_v<T, IpCidr> || std::is_same_v<T, PortRule>) {
        return d.read_parsed(id, T::from_str);
    } else if constexpr (std::is_same_v<T, RestartPolicy>) {
        // read_variant yields a position in kRestartPolicyNames, so the order of those names must
        // match the order of the enumerators.
        return static_cast<RestartPolicy>(d.read_variant(id, "RestartPolicy", kRestartPolicyNames));
    } else if constexpr (kIsList<T>) {
        return d.read_list(id, [&](NodeId item) { return read_as<typename T::value_type>(d, item); });
    } else if constexpr (kIsOptional<T>) {
        return d.read_optional(id, [&](NodeId value) { return read_as<typename T::value_type>(d, value); });
    } else {
        static_assert(HasFields<T>, "a configuration value without a reader");
        T out;
        std::vector<FieldSpec> fields;
        Fields<T>::each(out, [&](std::string_view key, auto& member, Presence presence = Presence::Optional) {
            // Each setter holds references to d and to a member of the local out. It is valid only
            // while out lives, so read_struct must be done with them before out is returned.
            fields.push_back(FieldSpec{key, presence == Presence::Required, [&d, &member](NodeId value) {
                                           member = read_as<std::remove_cvref_t<decltype(member)>>(d, value);
                                       }});
        });
        d.read_struct(id, Fields<T>::kName, fields);
        return out;
    }
}

}  // namespace

// Nested structs, lists and optionals are all read in this one recursive call.
Config read_config(Decoder& d, NodeId id) { return read_as<Config>(d, id); }

Config decode_config(const Document& document) {
    return decode_document(document, [](Decoder& d, NodeId root) { return read_config(d, root); });
}

Config decode_config_yaml(std::string_view text) { return decode_config(read_yaml(text)); }

Config decode_config_json(std::string_view text) { return decode_config(read_json(text)); }

}  // namespace tarnwick::config
