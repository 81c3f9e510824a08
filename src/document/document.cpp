/*
 * Builds a Document node by node as a reader reports values in text order. Each new node is stored
 * in one flat vector and appended to the children of the innermost open container, or becomes the
 * root when no container is open. open and close bracket a container, while cut and fail insert
 * Truncated nodes where a value could not be read. fail or finish then hands over the Document
 * with its held-back errors, moving it out of the builder.
 */
#include "document/document.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tarnwick::document {

DocumentBuilder::DocumentBuilder(bool unfinished_raises_truncation) {
    document_.unfinished_raises_truncation_ = unfinished_raises_truncation;
}

NodeId DocumentBuilder::add(DocNode node) {
    auto& nodes = document_.nodes_;
    // The check keeps the new id, which is the current size, representable as a NodeId.
    if (nodes.size() >= std::numeric_limits<NodeId>::max()) {
        throw std::length_error("document has too many nodes");
    }
    const auto id = static_cast<NodeId>(nodes.size());
    nodes.push_back(std::move(node));
    if (open_.empty()) {
        document_.root_ = id;
        has_root_ = true;
    } else {
        nodes[open_.back()].children.push_back(id);
    }
    return id;
}

NodeId DocumentBuilder::scalar(NodeKind kind, std::string text, TextPosition position, bool yaml_plain) {
    return add(DocNode{.kind = kind, .yaml_plain = yaml_plain, .position = position, .text = std::move(text)});
}

NodeId DocumentBuilder::alias(NodeId target, TextPosition position) {
    return add(DocNode{.kind = NodeKind::Alias, .position = position, .target = target});
}

NodeId DocumentBuilder::open(NodeKind container, TextPosition position, bool yaml_plain) {
    const NodeId id =
        add(DocNode{.kind = container, .yaml_plain = yaml_plain, .complete = false, .position = position});
    open_.push_back(id);
    return id;
}

void DocumentBuilder::close() {
    if (!open_.empty()) {
        // A container recorded by cut stays incomplete even though its end was read.
        document_.nodes_[open_.back()].complete = std::find(cut_.begin(), cut_.end(), open_.back()) == cut_.end();
        open_.pop_back();
    }
}

const DocNode* DocumentBuilder::pending_key() const {
    if (open_.empty()) {
        return nullptr;
    }
    const DocNode& container = document_.nodes_[open_.back()];
    // Mapping children alternate key and value, so an odd count means the last child is a key
    // still waiting; key, value, key gives three.
    if (container.kind != NodeKind::Mapping || container.children.size() % 2 == 0) {
        return nullptr;
    }
    return &document_.nodes_[container.children.back()];
}

void DocumentBuilder::cut(TextPosition position) {
    if (pending_key() == nullptr) {
        return;
    }
    cut_.push_back(open_.back());
    add(DocNode{.kind = NodeKind::Truncated, .complete = false, .position = position});
}

Document DocumentBuilder::fail(ReadError error, bool at_value) && {
    const auto position = error.position().value_or(TextPosition{});
    const bool pending_value = !open_.empty() && document_.nodes_[open_.back()].kind == NodeKind::Mapping &&
                               document_.nodes_[open_.back()].children.size() % 2 == 1;
    // A Truncated node is added where no root exists yet, where a mapping key lacks its value, or
    // where a value was about to start in an open container, so a decoder raises the truncation
    // exactly there.
    if (!has_root_ || pending_value || (at_value && !open_.empty())) {
        add(DocNode{.kind = NodeKind::Truncated, .complete = false, .position = position});
    }
    document_.truncation_ = std::move(error);
    return std::move(document_);
}

Document DocumentBuilder::finish(std::optional<ReadError> trailing) && {
    document_.trailing_ = std::move(trailing);
    return std::move(document_);
}

}  // namespace tarnwick::document
