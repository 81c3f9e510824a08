// Any text either reads as a Config or is refused with a ReadError; what reads also survives a
// round trip through both writers unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_decode.hpp"
#include "config/config_encode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick::config;
    using namespace tarnwick::document;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Config config;
    try {
        config = decode_config_yaml(text);
    } catch (const ReadError&) {
        return 0;
    }
    if (decode_config_yaml(encode_config_yaml(config)) != config ||
        decode_config_json(encode_config_json(config)) != config) {
        std::abort();
    }
    try {
        config.validate_and_index();
    } catch (const tarnwick::Error&) {
    }
    return 0;
}
