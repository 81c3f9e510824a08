/*
 * Lifts the soft RLIMIT_NOFILE to the hard limit and returns the soft limit then in force, logging
 * a warning when either system call fails.
 */
#include "async/open_files_limit.hpp"

#include <cerrno>
#include <sys/resource.h>

#include "common/error.hpp"
#include "common/log.hpp"

namespace tarnwick {

std::uint64_t raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        TW_WARN(log::target::core, "cannot read the open files limit: {}", os_error(errno).inline_text());
        // When the limit cannot be read, the budget falls back to 1024.
        return 1024;
    }
    // Nothing to raise, e.g. soft and hard both unlimited.
    if (limit.rlim_cur >= limit.rlim_max) {
        return limit.rlim_cur;
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        TW_WARN(log::target::core, "cannot raise the open files limit from {} to {}: {}", before, limit.rlim_max,
                os_error(errno).inline_text());
        return before;
    }
    TW_DEBUG(log::target::core, "open files limit raised from {} to {}", before, limit.rlim_cur);
    return limit.rlim_cur;
}

}  // namespace tarnwick
