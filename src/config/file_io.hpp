#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::config {

// Absolute, symbolic links resolved; the file must exist. Throws the system's error.
std::filesystem::path canonical_path(const std::filesystem::path& path);

// The whole file as UTF-8 text. Throws the system's error, or "stream did not contain valid UTF-8".
std::string read_text_file(const std::filesystem::path& path);

// Replaces the file at `path` (through a symbolic link, its target) by `contents` without ever
// leaving it half written: the text goes to a new file in the same directory, is flushed to disk,
// gets the old file's owner, group and permission bits and is renamed over the old one. On failure
// the new file is removed and the old one is left as it was. Where the rename is refused with EBUSY
// or EXDEV (the file is a mount point), the complete text is written into the old file instead,
// which a failure there can leave partly written. Throws the system's error. The files that killed
// saves left are removed first (below).
void write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// Removes what saves of `path` (through a symbolic link, its target) left behind when they were
// killed: the plain files in its directory named as their new files are, ".NAME.tmp-" and hex
// digits. Only while no save of that file runs: in this process saves are serialised by their
// callers. A failure is logged as a warning, not thrown.
void remove_stale_temporary_files(const std::filesystem::path& path);

}  // namespace tarnwick::config
