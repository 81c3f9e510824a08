#include "document/read_error.hpp"

#include <fmt/format.h>

namespace tarnwick::document {
namespace {

std::string render(const std::string& reason, const std::string& path, const std::optional<TextPosition>& position) {
    std::string text = path.empty() ? reason : fmt::format("{}: {}", path, reason);
    if (position) {
        text += fmt::format(" at line {} column {}", position->line, position->column);
    }
    return text;
}

}  // namespace

ReadError::ReadError(ReadErrorKind kind, std::string reason, std::string path, std::optional<TextPosition> position)
    : Error(render(reason, path, position)),
      kind_(kind),
      reason_(std::move(reason)),
      path_(std::move(path)),
      position_(position) {}

// A new message is rendered for the new path; kind, reason and position are carried over.
ReadError ReadError::with_path(std::string path) const { return ReadError(kind_, reason_, std::move(path), position_); }

}  // namespace tarnwick::document
