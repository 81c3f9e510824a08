#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "document/document.hpp"

namespace tarnwick::document {

// One field of a struct, in declaration order.
struct FieldSpec {
    std::string_view name;
    bool required = false;
    std::function<void(NodeId)> read;
};

// Typed reads over a Document with the messages of serde: "invalid type: {found}, expected
// {wanted}", "invalid value: ...", "missing field `x`", "duplicate field `x`", "unknown variant `x`,
// expected ...", "invalid length {n}, expected struct X with N elements". Every failure is a
// ReadError naming the path of the value being read (apps[0].restart) and its position.
class Decoder {
public:
    explicit Decoder(const Document& document) : document_(document) {}

    const Document& document() const noexcept { return document_; }

    std::string read_string(NodeId id);
    bool read_bool(NodeId id);
    std::uint64_t read_u64(NodeId id) { return read_unsigned(id, UINT64_MAX, "u64"); }
    std::uint32_t read_u32(NodeId id) { return static_cast<std::uint32_t>(read_unsigned(id, UINT32_MAX, "u32")); }
    std::uint16_t read_u16(NodeId id) { return static_cast<std::uint16_t>(read_unsigned(id, UINT16_MAX, "u16")); }
    std::int64_t read_i64(NodeId id);
    IpAddress read_ip_address(NodeId id);

    // A string turned into a value by `parse`, whose failure's outermost message becomes the read's.
    template <typename Parse>
    auto read_parsed(NodeId id, Parse&& parse) -> decltype(parse(std::string_view{})) {
        const std::string text = read_string(id);
        try {
            return parse(std::string_view(text));
        } catch (const Error& e) {
            fail(id, e.message());
        }
    }

    // A sequence; a YAML null is an empty one.
    template <typename Element>
    auto read_list(NodeId id, Element&& element) -> std::vector<std::invoke_result_t<Element&, NodeId>> {
        std::vector<std::invoke_result_t<Element&, NodeId>> out;
        const auto items = sequence_items(id);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const PathStep step(*this, i);
            out.push_back(element(items[i]));
        }
        end_of_container(id);
        return out;
    }

    // Null (or a YAML empty value) is absent.
    template <typename Inner>
    auto read_optional(NodeId id, Inner&& inner) -> std::optional<std::invoke_result_t<Inner&, NodeId>> {
        if (is_null(id)) {
            return std::nullopt;
        }
        return inner(id);
    }

    // A mapping of the fields, or a sequence of their values in declaration order; a YAML null is a
    // mapping without keys. Unknown keys are skipped; absent fields keep what the caller set.
    void read_struct(NodeId id, std::string_view type_name, std::span<const FieldSpec> fields);

    // One of `variants` by name, given as a text or as a mapping of the name to null. Returns its
    // position in `variants`.
    std::size_t read_variant(NodeId id, std::string_view enum_name, std::span<const std::string_view> variants);

    bool is_null(NodeId id);

    // Raises what the document held back: its truncation if no read reached it, then its trailing
    // failure. Call once the root was read.
    void finish();

    [[noreturn]] void fail(NodeId at, std::string reason) const;

private:
    struct Segment {
        std::string_view key;  // empty with index == kUnnamed: a step without a name
        std::size_t index = 0;
        bool is_index = false;
    };
    static constexpr std::size_t kUnnamed = SIZE_MAX;

    class PathStep {
    public:
        PathStep(Decoder& decoder, std::size_t index) : decoder_(decoder) {
            decoder.path_.push_back(Segment{.index = index, .is_index = true});
        }
        PathStep(Decoder& decoder, std::optional<std::string_view> key) : decoder_(decoder) {
            decoder.path_.push_back(key ? Segment{.key = *key} : Segment{.index = kUnnamed});
        }
        PathStep(const PathStep&) = delete;
        PathStep& operator=(const PathStep&) = delete;
        ~PathStep() { decoder_.path_.pop_back(); }

    private:
        Decoder& decoder_;
    };

    // The node behind `id`, aliases followed; a truncated node raises the document's failure.
    const DocNode& enter(NodeId id) const;
    std::span<const NodeId> sequence_items(NodeId id);
    void end_of_container(NodeId id) const;
    std::uint64_t read_unsigned(NodeId id, std::uint64_t max, std::string_view wanted);
    // The text of a scalar that may stand for a string here.
    const std::string* text_of(const DocNode& node) const;
    std::optional<std::string_view> key_name(NodeId key) const;

    [[noreturn]] void fail_type(NodeId at, const DocNode& found, std::string_view wanted) const;
    [[noreturn]] void raise_truncation() const;
    std::string path_text() const;

    const Document& document_;
    std::vector<Segment> path_;
};

// Reads the root with `read` and then raises what the document held back.
template <typename Read>
auto decode_document(const Document& document, Read&& read) {
    Decoder decoder(document);
    auto value = read(decoder, document.root());
    decoder.finish();
    return value;
}

}  // namespace tarnwick::document
