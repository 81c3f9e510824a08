#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <span>

#include "common/error.hpp"
#include "async/process_signals.hpp"
#include "main/daemon.hpp"

int main(int argc, char** argv) {
    tarnwick::ignore_sigpipe();
    try {
        tarnwick::run_daemon(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
        return 0;
    } catch (...) {
        const auto error = tarnwick::to_error(std::current_exception());
        const auto text = fmt::format("Error: {}\n", error.report_text());
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
}
