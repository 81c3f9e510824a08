/*
 * Process entry point: builds the runtime, runs the daemon's main task on it, and turns any
 * escaping exception into an "Error: …" line on standard error with exit status 1.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <span>

#include "async/async_error.hpp"
#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "common/error.hpp"
#include "main/daemon.hpp"

namespace {

void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Without a runtime nothing can run: an abnormal end, as for any broken invariant.
std::unique_ptr<tarnwick::Runtime> build_runtime() {
    try {
        return std::make_unique<tarnwick::Runtime>();
    } catch (...) {
        write_stderr(fmt::format("Failed building the Runtime: {}\n",
                                 tarnwick::to_error(std::current_exception()).inline_text()));
        std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    tarnwick::ignore_sigpipe();
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    std::optional<tarnwick::Error> failure;
    {
        const auto runtime = build_runtime();
        try {
            // Any exception from start-up or from the daemon is kept here, so it is reported only
            // after the runtime is gone.
            runtime->block_on(tarnwick::daemon::run_daemon(args, runtime->blocking_executor()));
        } catch (...) {
            failure = tarnwick::to_error(std::current_exception());
        }
    }  // tasks still running are dropped here, before the error is printed
    if (failure) {
        write_stderr(fmt::format("Error: {}\n", failure->report_text()));
        return 1;
    }
    // A normal return from run_daemon exits 0, including when the command line asked only for help
    // or version.
    return 0;
}
