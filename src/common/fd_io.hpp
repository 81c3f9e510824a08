#pragma once

#include <string>
#include <string_view>

namespace tarnwick::fd_io {

// Blocking reads and writes on a descriptor the caller owns; interrupted calls are retried, and
// every other failure throws os_error.

// Reads `fd` until end of file.
std::string read_all(int fd);

// Writes all of `data` to `fd`; a write that accepts nothing fails with EIO.
void write_all(int fd, std::string_view data);

}  // namespace tarnwick::fd_io
