#pragma once

#include <string>
#include <string_view>

namespace tarnwick::process {

// " (SIGKILL)" and the like for the Linux signals that have a name here; empty for any other number.
std::string_view signal_name_part(int signal) noexcept;

// How an ended child's raw wait status (as from waitpid) reads in the exit record.
std::string wait_status_text(int status);

}  // namespace tarnwick::process
