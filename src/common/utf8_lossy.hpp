#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// `bytes` as UTF-8, each maximal invalid subsequence replaced by one U+FFFD, the way tools' output
// is shown in messages.
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace tarnwick::text
