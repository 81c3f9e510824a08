/*
 * Turns nodes of a parsed document into typed values, reporting each mismatch as a read error with
 * a path, the node's position and a message. Each read first enters its node, which follows an
 * alias and raises a truncation error for a node cut short; the reader then checks the node's kind
 * and text. The path grows through PathStep while a struct field or positional item is read, and
 * path_text renders it for every error. finish reports a cut or trailing document.
 */
#include "document/decoder.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tarnwick::document {
namespace {

// A text in double quotes with the escapes of Rust's debug form, as serde shows strings.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

std::string describe(const DocNode& node) {
    switch (node.kind) {
        case NodeKind::Null: return "null";
        case NodeKind::Bool: return fmt::format("boolean `{}`", node.text);
        case NodeKind::Integer: return fmt::format("integer `{}`", node.text);
        case NodeKind::Float: return fmt::format("floating point `{}`", node.text);
        case NodeKind::String: return "string " + quoted(node.text);
        case NodeKind::Sequence: return "sequence";
        case NodeKind::Mapping: return "map";
        case NodeKind::Alias:
        case NodeKind::Truncated: break;
    }
    return "value";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> variants) {
    // An enum without variants still gets a readable ending, as in "expected there are no
    // variants".
    if (variants.empty()) {
        return "there are no variants";
    }
    if (variants.size() == 1) {
        return fmt::format("`{}`", variants[0]);
    }
    if (variants.size() == 2) {
        return fmt::format("`{}` or `{}`", variants[0], variants[1]);
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        out += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
    }
    return out;
}

bool is_text_scalar(NodeKind kind) {
    return kind == NodeKind::String || kind == NodeKind::Bool || kind == NodeKind::Integer || kind == NodeKind::Float;
}

}  // namespace

std::string Decoder::path_text() const {
    std::string out;
    // Stays false when every segment is an unnamed key, so a path of only such keys reads as
    // empty, not as "?.?".
    bool named = false;
    for (const auto& segment : path_) {
        if (segment.is_index) {
            // Index segments carry no dot: a key servers, index 0 and key addr give
            // servers[0].addr.
            out += fmt::format("[{}]", segment.index);
            named = true;
        } else if (segment.index == kUnnamed) {
            out += out.empty() ? "?" : ".?";
        } else {
            if (!out.empty()) {
                out += '.';
            }
            out += segment.key;
            named = true;
        }
    }
    return named ? out : std::string();
}

void Decoder::raise_truncation() const {
    const auto& truncation = document_.truncation();
    // The document's own truncation error, given this decoder's path, takes precedence; otherwise
    // a generic end-of-input error without a position is thrown.
    if (truncation) {
        throw truncation->with_path(path_text());
    }
    throw ReadError(ReadErrorKind::Syntax, "EOF while parsing a value", path_text(), std::nullopt);
}

void Decoder::fail(NodeId at, std::string reason) const {
    throw ReadError(ReadErrorKind::Data, std::move(reason), path_text(), document_.node(at).position);
}

void Decoder::fail_type(NodeId at, const DocNode& found, std::string_view wanted) const {
    // A node marked incomplete reports the truncation instead of the type mismatch, when the
    // document is set to do so.
    if (!found.complete && document_.unfinished_raises_truncation()) {
        raise_truncation();
    }
    fail(at, fmt::format("invalid type: {}, expected {}", describe(found), wanted));
}

const DocNode& Decoder::enter(NodeId id) const {
    const DocNode* node = &document_.node(id);
    // An alias is replaced by its target node, so readers see the aliased value's kind and text.
    if (node->kind == NodeKind::Alias) {
        node = &document_.node(node->target);
    }
    if (node->kind == NodeKind::Truncated) {
        raise_truncation();
    }
    return *node;
}

void Decoder::end_of_container(NodeId id) const {
    // Called after a container's items are read, so a cut list or map reports truncation rather
    // than a missing field or a wrong length.
    if (!enter(id).complete) {
        raise_truncation();
    }
}

const std::string* Decoder::text_of(const DocNode& node) const {
    // A plain YAML boolean or number also reads as text, so a plain 8080 gives "8080"; when
    // yaml_plain is unset, such a scalar is refused.
    if (node.kind == NodeKind::String || (node.yaml_plain && is_text_scalar(node.kind))) {
        return &node.text;
    }
    return nullptr;
}

bool Decoder::is_null(NodeId id) { return enter(id).kind == NodeKind::Null; }

std::string Decoder::read_string(NodeId id) {
    const DocNode& node = enter(id);
    if (const auto* text = text_of(node)) {
        return *text;
    }
    fail_type(id, node, "a string");
}

bool Decoder::read_bool(NodeId id) {
    const DocNode& node = enter(id);
    if (node.kind != NodeKind::Bool) {
        fail_type(id, node, "a boolean");
    }
    // The node's text decides: only exactly "true" gives true.
    return node.text == "true";
}

std::uint64_t Decoder::read_unsigned(NodeId id, std::uint64_t max, std::string_view wanted) {
    const DocNode& node = enter(id);
    if (node.kind != NodeKind::Integer) {
        fail_type(id, node, wanted);
    }
    std::string_view digits = node.text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    // parse_decimal reports a failed parse, such as a value above max, with a true result. A minus
    // sign passes only with zero, so "-0" reads as 0 while "-1" fails with the invalid-value
    // message.
    if (text::parse_decimal(digits, max, value) || (negative && value != 0)) {
        fail(id, fmt::format("invalid value: integer `{}`, expected {}", node.text, wanted));
    }
    return value;
}

std::int64_t Decoder::read_i64(NodeId id) {
    const DocNode& node = enter(id);
    if (node.kind != NodeKind::Integer) {
        fail_type(id, node, "i64");
    }
    std::string_view digits = node.text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    // A magnitude of 2^63 is allowed only with a minus sign: "9223372036854775808" fails, while
    // the same digits after a minus pass.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    if (text::parse_decimal(digits, limit, magnitude)) {
        fail(id, fmt::format("invalid value: integer `{}`, expected i64", node.text));
    }
    // Two's complement wrap gives INT64_MIN for the largest magnitude.
    return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

IpAddress Decoder::read_ip_address(NodeId id) {
    const DocNode& node = enter(id);
    const auto* text = text_of(node);
    if (text == nullptr) {
        fail_type(id, node, "IP address");
    }
    const auto address = IpAddress::parse(*text);
    if (!address) {
        fail(id, "invalid IP address syntax");
    }
    return *address;
}

std::span<const NodeId> Decoder::sequence_items(NodeId id) {
    const DocNode& node = enter(id);
    // A plain null reads as an empty sequence rather than as a type error.
    if (node.kind == NodeKind::Null && node.yaml_plain) {
        return {};
    }
    if (node.kind != NodeKind::Sequence) {
        fail_type(id, node, "a sequence");
    }
    return node.children;
}

std::optional<std::string_view> Decoder::key_name(NodeId key) const {
    const DocNode& node = enter(key);
    // A null key yields its text, and so does a scalar key of any kind; a sequence or map key
    // gives no name and so matches no field.
    if (is_text_scalar(node.kind) || node.kind == NodeKind::Null) {
        return std::string_view(node.text);
    }
    return std::nullopt;
}

void Decoder::read_struct(NodeId id, std::string_view type_name, std::span<const FieldSpec> fields) {
    const DocNode& node = enter(id);
    // A plain null stands for a struct with no fields given: it passes unless a field is required,
    // and the first required field is named in the error.
    if (node.kind == NodeKind::Null && node.yaml_plain) {
        for (const auto& field : fields) {
            if (field.required) {
                fail(id, fmt::format("missing field `{}`", field.name));
            }
        }
        return;
    }

    // A sequence fills the fields by position. Two items for three fields with the third required
    // fail with "invalid length 2, expected struct T with 3 elements"; with the third optional,
    // the read ends after the two.
    if (node.kind == NodeKind::Sequence) {
        const auto& items = node.children;
        const std::size_t count = std::min(items.size(), fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            const PathStep step(*this, i);
            fields[i].read(items[i]);
        }
        if (items.size() < fields.size()) {
            // A cut sequence reports truncation before any length error.
            if (!node.complete) {
                raise_truncation();
            }
            for (std::size_t i = items.size(); i < fields.size(); ++i) {
                if (fields[i].required) {
                    fail(id, fmt::format("invalid length {}, expected struct {} with {} element{}", items.size(),
                                         type_name, fields.size(), fields.size() == 1 ? "" : "s"));
                }
            }
            return;
        }
        // Extra items fail as trailing characters at the first extra item, after every field has
        // already been read.
        if (items.size() > fields.size()) {
            throw ReadError(ReadErrorKind::Syntax, "trailing characters", path_text(),
                            document_.node(items[fields.size()]).position);
        }
        end_of_container(id);
        return;
    }

    if (node.kind != NodeKind::Mapping) {
        fail_type(id, node, fmt::format("struct {}", type_name));
    }

    std::vector<bool> seen(fields.size(), false);
    const auto& children = node.children;
    // Children alternate key and value; a lone last key without its value is not visited.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
        const NodeId key = children[i];
        const NodeId value = children[i + 1];
        const auto name = key_name(key);
        std::size_t index = fields.size();
        for (std::size_t f = 0; name && f < fields.size(); ++f) {
            if (fields[f].name == *name) {
                index = f;
                break;
            }
        }
        if (index == fields.size()) {
            // Skipped, but a value that was cut short still ends the read there.
            const PathStep step(*this, name);
            if (!enter(value).complete) {
                raise_truncation();
            }
            continue;
        }
        // A second entry for the same field fails at the key's position, even when the two values
        // are equal.
        if (seen[index]) {
            fail(key, fmt::format("duplicate field `{}`", fields[index].name));
        }
        seen[index] = true;
        const PathStep step(*this, name);
        fields[index].read(value);
    }
    // The end of the map is checked before the required fields, so a cut map reports truncation
    // rather than a missing field that would have come later.
    end_of_container(id);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !seen[f]) {
            fail(id, fmt::format("missing field `{}`", fields[f].name));
        }
    }
}

std::size_t Decoder::read_variant(NodeId id, std::string_view enum_name, std::span<const std::string_view> variants) {
    const DocNode& node = enter(id);
    const std::string* name = text_of(node);
    // Besides a scalar name, a map with exactly one entry and a null value names a unit variant,
    // so {udp: null} reads like udp.
    if (node.kind == NodeKind::Mapping) {
        const std::size_t entries = node.children.size() / 2;
        if (entries == 1 && node.complete) {
            const DocNode& key = enter(node.children[0]);
            name = text_of(key);
            if (name == nullptr) {
                fail_type(node.children[0], key, "variant identifier");
            }
            const NodeId value = node.children[1];
            if (!is_null(value)) {
                fail_type(value, enter(value), "unit variant");
            }
        } else {
            // A map of another size, or a one-entry map cut short, reports truncation first when
            // incomplete; otherwise two entries give "invalid length 2, expected map with a single
            // key".
            end_of_container(id);
            fail(id, fmt::format("invalid length {}, expected map with a single key", entries));
        }
    }
    if (name == nullptr) {
        fail_type(id, node, fmt::format("enum {}", enum_name));
    }
    // Names match exactly, letter case included, and the index of the first equal variant is
    // returned.
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == *name) {
            return i;
        }
    }
    fail(id, fmt::format("unknown variant `{}`, expected {}", *name, expected_variants(variants)));
}

void Decoder::finish() {
    // A cut document is reported before trailing content, so only one of the two errors is thrown.
    if (document_.truncation()) {
        throw *document_.truncation();
    }
    if (document_.trailing()) {
        throw *document_.trailing();
    }
}

}  // namespace tarnwick::document
