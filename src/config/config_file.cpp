/*
 * Connects the configuration to disk. Loading canonicalizes the path, clears stale temporary
 * files, reads the file, decodes the YAML and validates the result. Saving encodes to YAML and
 * writes the file atomically. Each step runs inside with_context under a message naming its stage
 * and path.
 */
#include <fmt/format.h>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"
#include "config/file_io.hpp"

namespace tarnwick::config {

std::filesystem::path canonicalize_config_path(const std::filesystem::path& path) {
    return with_context(fmt::format("cannot canonicalize config path {}", path.string()),
                        [&] { return canonical_path(path); });
}

Config Config::load_from_file(const std::filesystem::path& path) {
    const auto canonical = canonicalize_config_path(path);
    // Start-up loads before any save can run.
    remove_stale_temporary_files(canonical);
    const std::string text = with_context(fmt::format("cannot read config {}", canonical.string()),
                                          [&] { return read_text_file(canonical); });
    Config config =
        with_context(fmt::format("cannot parse yaml {}", canonical.string()), [&] { return decode_config_yaml(text); });
    config.validate_and_index();
    return config;
}

void Config::save_to_file(const std::filesystem::path& path) const {
    // Encoding runs before the write, so a configuration that cannot be encoded never touches the
    // file. The path is used as given, not canonicalized.
    const std::string text = with_context("cannot serialize config to yaml", [&] { return encode_config_yaml(*this); });
    with_context(fmt::format("cannot write config {}", path.string()), [&] { write_file_atomically(path, text); });
}

}  // namespace tarnwick::config
