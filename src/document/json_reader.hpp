#pragma once

#include <string_view>

#include "document/document.hpp"

namespace tarnwick::document {

// Reads exactly one JSON value (RFC 8259, UTF-8, nothing but blanks, tabs, carriage returns and line
// feeds after it) into a Document. Never throws on bad input: failures are kept in the Document and
// raised by the decoder. Nesting deeper than kMaxDocumentDepth is refused.
Document read_json(std::string_view text);

}  // namespace tarnwick::document
