#include "document/yaml_reader.hpp"

#include <map>
#include <sstream>
#include <string>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "common/utf8.hpp"
#include "document/yaml_scalar_text.hpp"

namespace tarnwick::document {
namespace {

constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

std::optional<TextPosition> position_of(const YAML::Mark& mark) {
    if (mark.is_null() || mark.line < 0 || mark.column < 0) {
        return std::nullopt;
    }
    return TextPosition{static_cast<std::uint32_t>(mark.line) + 1, static_cast<std::uint32_t>(mark.column) + 1};
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// -?(0|[1-9][0-9]*)
bool is_integer_text(std::string_view s) {
    if (!s.empty() && s.front() == '-') {
        s.remove_prefix(1);
    }
    return all_digits(s) && (s.size() == 1 || s.front() != '0');
}

// An integer followed by a fraction and/or an exponent, or one of the infinities and NaNs.
bool is_float_text(std::string_view s) {
    static constexpr std::string_view kSpecial[] = {".inf",  ".Inf",  ".INF",  "-.inf", "-.Inf", "-.INF",
                                                    "+.inf", "+.Inf", "+.INF", ".nan",  ".NaN",  ".NAN"};
    for (const auto special : kSpecial) {
        if (s == special) {
            return true;
        }
    }
    const auto fraction = s.find_first_of(".eE");
    if (fraction == std::string_view::npos || !is_integer_text(s.substr(0, fraction))) {
        return false;
    }
    std::string_view rest = s.substr(fraction);
    if (rest.front() == '.') {
        const auto exponent = rest.find_first_of("eE");
        if (!all_digits(rest.substr(1, exponent == std::string_view::npos ? std::string_view::npos : exponent - 1))) {
            return false;
        }
        if (exponent == std::string_view::npos) {
            return true;
        }
        rest = rest.substr(exponent);
    }
    rest.remove_prefix(1);  // e or E
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        rest.remove_prefix(1);
    }
    return all_digits(rest);
}

NodeKind plain_kind(std::string_view text) {
    if (text == "true" || text == "false") {
        return NodeKind::Bool;
    }
    if (is_integer_text(text)) {
        return NodeKind::Integer;
    }
    if (is_float_text(text)) {
        return NodeKind::Float;
    }
    return NodeKind::String;
}

// Thrown from the handler to stop yaml-cpp at the depth limit.
struct DepthExceeded {
    YAML::Mark mark;
};

// Stops the parser as soon as a further document begins.
struct DocumentFound {
    YAML::Mark mark;
};

// Thrown from the handler to stop yaml-cpp at a failure it does not see itself.
struct Refused {
    ReadError error;
};

ReadError syntax(std::string reason, std::optional<TextPosition> position) {
    return ReadError(ReadErrorKind::Syntax, std::move(reason), "", position);
}

// The position of byte `offset`, counting bytes within the line.
TextPosition position_at(std::string_view text, std::size_t offset) {
    TextPosition at{1, 1};
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

class TreeHandler : public YAML::EventHandler {
public:
    // `source` is the text as yaml-cpp counts it: without a leading byte order mark.
    TreeHandler(DocumentBuilder& builder, std::string_view source) : builder_(builder), source_(source) {}

    // A key that the text never gave a colon, once the stream ended normally.
    const std::optional<ReadError>& missing_colon() const noexcept { return missing_colon_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // At the end of the stream yaml-cpp takes a last plain line for a key and gives it a null value
        // at the key's own position, where a real empty value always starts later.
        const DocNode* key = builder_.pending_key();
        if (key != nullptr && key->position == position(mark) && anchor == YAML::NullAnchor) {
            missing_colon_ = syntax("could not find expected ':'", key->position);
            builder_.cut(key->position);
            return;
        }
        remember(anchor, builder_.scalar(NodeKind::Null, "", position(mark), true));
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // yaml-cpp refuses aliases of unknown anchors before calling this.
        const auto found = anchors_.find(anchor);
        if (found != anchors_.end()) {
            builder_.alias(found->second, position(mark));
        } else {
            builder_.scalar(NodeKind::Null, "", position(mark), true);
        }
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // "?" marks a plain scalar without a tag; anything quoted or tagged is a string.
        const bool plain = tag == "?";
        if (plain) {
            remember(anchor, builder_.scalar(plain_kind(value), value, position(mark), true));
            return;
        }
        refuse_unclosed_quote(mark);
        remember(anchor, builder_.scalar(NodeKind::String, with_escapes_decoded(value), position(mark), false));
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(NodeKind::Sequence, mark, anchor);
    }
    void OnSequenceEnd() override { builder_.close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(NodeKind::Mapping, mark, anchor);
    }
    void OnMapEnd() override { builder_.close(); }

private:
    static TextPosition position(const YAML::Mark& mark) { return position_of(mark).value_or(TextPosition{}); }

    void open(NodeKind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (builder_.depth() >= kMaxDocumentDepth) {
            throw DepthExceeded{mark};
        }
        remember(anchor, builder_.open(kind, position(mark), false));
    }

    void remember(YAML::anchor_t anchor, NodeId id) {
        if (anchor != YAML::NullAnchor) {
            anchors_[anchor] = id;
        }
    }

    // yaml-cpp 0.7 ends a quoted scalar that is never closed at the end of the text, without an error,
    // when the text ends with a line break: the scalar then holds everything after its quote.
    void refuse_unclosed_quote(const YAML::Mark& mark) const {
        if (mark.pos < 0) {
            return;
        }
        const auto quote = opening_quote(source_, static_cast<std::size_t>(mark.pos));
        if (quote && !is_closed(source_, *quote)) {
            throw Refused{syntax("illegal EOF in scalar", position_at(source_, *quote))};
        }
    }

    DocumentBuilder& builder_;
    std::string_view source_;
    std::map<YAML::anchor_t, NodeId> anchors_;
    std::optional<ReadError> missing_colon_;
};

class NextDocumentProbe : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { throw DocumentFound{mark}; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The position of the last byte, as for a premature end of JSON.
TextPosition end_of(std::string_view text) {
    const auto last_line_feed = text.rfind('\n');
    const auto line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    std::uint32_t line = 1;
    for (const char c : text) {
        line += c == '\n' ? 1 : 0;
    }
    return TextPosition{line, static_cast<std::uint32_t>(text.size() - line_start)};
}

// yaml-cpp guesses UTF-16 and UTF-32 from NUL bytes, and invalid UTF-8 has no meaning to us.
std::optional<ReadError> check_encoding(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return syntax("NUL character is not allowed", position_at(text, nul));
    }
    if (const auto bad = utf8::find_invalid(text)) {
        return syntax("stream did not contain valid UTF-8", position_at(text, *bad));
    }
    return std::nullopt;
}

}  // namespace

Document read_yaml(std::string_view text) {
    DocumentBuilder builder(true);
    if (auto refused = check_encoding(text)) {
        return std::move(builder).fail(std::move(*refused), true);
    }
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    TreeHandler handler(builder, text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);
    try {
        if (!parser.HandleNextDocument(handler)) {
            return std::move(builder).fail(syntax("EOF while parsing a value", end_of(text)), true);
        }
    } catch (const DepthExceeded& deep) {
        return std::move(builder).fail(syntax("recursion limit exceeded", position_of(deep.mark)), true);
    } catch (Refused& refused) {
        return std::move(builder).fail(std::move(refused.error), true);
    } catch (const YAML::Exception& e) {
        return std::move(builder).fail(syntax(e.msg, position_of(e.mark)), true);
    }
    if (handler.missing_colon()) {
        return std::move(builder).fail(*handler.missing_colon(), false);
    }

    std::optional<ReadError> trailing;
    NextDocumentProbe probe;
    try {
        if (parser.HandleNextDocument(probe)) {
            trailing = syntax(std::string(kMoreThanOneDocument), std::nullopt);
        }
    } catch (const DocumentFound& found) {
        trailing = syntax(std::string(kMoreThanOneDocument), position_of(found.mark));
    } catch (const YAML::Exception& e) {
        // Something follows the document that does not even begin another one.
        trailing = syntax(e.msg, position_of(e.mark));
    }
    return std::move(builder).finish(std::move(trailing));
}

}  // namespace tarnwick::document
