#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarnwick::document {

// A 1-based line and the column within it. Column 0 stands before the line's first character (the
// end of an empty text).
struct TextPosition {
    std::uint32_t line = 1;
    std::uint32_t column = 0;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// Syntax: the text is not well-formed (or ends early). Data: well-formed text that does not fit the
// target type.
enum class ReadErrorKind : std::uint8_t { Syntax, Data };

// A refused document. Its message is "{path}: {reason} at line {} column {}", the path and its ": "
// left out when empty, the position left out when unknown.
class ReadError : public Error {
public:
    ReadError(ReadErrorKind kind, std::string reason, std::string path, std::optional<TextPosition> position);

    ReadErrorKind kind() const noexcept { return kind_; }
    // The reader's own text, such as "missing field `name`".
    const std::string& reason() const noexcept { return reason_; }
    // Where in the tree, such as "apps[0].restart"; empty at the top.
    const std::string& path() const noexcept { return path_; }
    const std::optional<TextPosition>& position() const noexcept { return position_; }

    ReadError with_path(std::string path) const;

private:
    ReadErrorKind kind_;
    std::string reason_;
    std::string path_;
    std::optional<TextPosition> position_;
};

}  // namespace tarnwick::document
