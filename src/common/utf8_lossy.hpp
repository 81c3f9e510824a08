#pragma once

// Older include path of text::from_utf8_lossy, which lives in common/utf8.hpp.
#include "common/utf8.hpp"
