#include "netfilter/set_element_writer.hpp"

namespace tarnwick::netfilter {

SetWriteError::SetWriteError(Error error, int errno_value, std::optional<std::string> set,
                             std::optional<IpAddress> element)
    : Error(std::move(error)), errno_value_(errno_value), set_(std::move(set)), element_(element) {}

SetElementWriter SetElementWriter::open() { throw Error("set element writer: not implemented"); }

void SetElementWriter::add_elements(std::string_view, std::span<const SetAddition>) {
    throw SetWriteError(Error("set element writer: not implemented"), 0, std::nullopt, std::nullopt);
}

std::optional<SetShape> SetElementWriter::shape(std::string_view, std::string_view) {
    throw Error("set element writer: not implemented");
}

bool SetElementWriter::holds(std::string_view, std::string_view, const SetShape&, const IpAddress&) {
    throw Error("set element writer: not implemented");
}

std::string build_set_additions_script(std::string_view, std::span<const SetAddition>) { return {}; }

}  // namespace tarnwick::netfilter
