#pragma once

#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace tarnwick {

// An error code as an Error: the operating system's codes as os_error of their number, any other
// category with its own message.
Error error_from_code(const boost::system::error_code& code);

}  // namespace tarnwick
