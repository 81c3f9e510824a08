#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document/read_error.hpp"

namespace tarnwick::document {

using NodeId = std::uint32_t;

// Containers nested deeper than this are refused by both readers.
inline constexpr std::size_t kMaxDocumentDepth = 128;

enum class NodeKind : std::uint8_t {
    Null,
    Bool,
    Integer,  // -?(0|[1-9][0-9]*)
    Float,    // any other number form a reader accepts
    String,
    Sequence,
    Mapping,
    Alias,      // a YAML alias: `target` is the anchored node
    Truncated,  // the reader failed here; reading this node raises the document's truncation
};

struct DocNode {
    NodeKind kind = NodeKind::Null;
    // A YAML plain scalar or null. Such a scalar reads as its text where text is wanted, and a YAML
    // null reads as an empty collection where a collection is wanted.
    bool yaml_plain = false;
    // False for a container whose end was never read or whose value was cut, and for Truncated.
    bool complete = true;
    TextPosition position;
    NodeId target = 0;
    std::string text;              // scalars: the value as written, escapes resolved
    std::vector<NodeId> children;  // sequences: items; mappings: key, value, key, value, ...
};

// One ordered tree read from text: mappings keep their order and their duplicate keys. A reader that
// fails keeps what it read before the failure; the failure is raised only when a decoder reaches the
// place where the tree was cut short, so failures come out in reading order.
class Document {
public:
    NodeId root() const noexcept { return root_; }
    const DocNode& node(NodeId id) const { return nodes_.at(id); }
    std::size_t size() const noexcept { return nodes_.size(); }

    // The failure that cut the tree short, if any.
    const std::optional<ReadError>& truncation() const noexcept { return truncation_; }
    // A failure after a whole root value (trailing text, a second YAML document), raised once the root
    // was decoded without an error of its own.
    const std::optional<ReadError>& trailing() const noexcept { return trailing_; }
    // Whether a value of the wrong kind inside a container that was never finished raises the
    // truncation instead of a type error. JSON reports the type first, as a streaming reader does; in
    // YAML such a value may be made up (yaml-cpp reads an unclosed `[a, b` as holding a map `b:`).
    bool unfinished_raises_truncation() const noexcept { return unfinished_raises_truncation_; }

private:
    friend class DocumentBuilder;

    std::vector<DocNode> nodes_;
    NodeId root_ = 0;
    std::optional<ReadError> truncation_;
    std::optional<ReadError> trailing_;
    bool unfinished_raises_truncation_ = false;
};

// Builds a Document from a reader's events in text order.
class DocumentBuilder {
public:
    explicit DocumentBuilder(bool unfinished_raises_truncation = false);

    NodeId scalar(NodeKind kind, std::string text, TextPosition position, bool yaml_plain);
    NodeId alias(NodeId target, TextPosition position);
    NodeId open(NodeKind container, TextPosition position, bool yaml_plain);
    void close();

    // Open containers.
    std::size_t depth() const noexcept { return open_.size(); }
    bool has_root() const noexcept { return has_root_; }
    // The key of the innermost open mapping while its value has not begun, else null.
    const DocNode* pending_key() const;
    // The pending value cannot be read: it becomes a truncation, and its mapping stays unfinished
    // when it is closed.
    void cut(TextPosition position);

    // The reader failed; `at_value` tells that a value (a sequence item, the root) was about to start,
    // so the failure belongs to that value. A mapping whose key has no value yet always gets one.
    Document fail(ReadError error, bool at_value) &&;
    Document finish(std::optional<ReadError> trailing) &&;

private:
    NodeId add(DocNode node);

    Document document_;
    std::vector<NodeId> open_;
    std::vector<NodeId> cut_;
    bool has_root_ = false;
};

}  // namespace tarnwick::document
