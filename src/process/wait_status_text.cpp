/*
 * Turns a raw wait status into the text of an exit record. wait_status_text tries the standard
 * wait macros in turn, and for the signal cases appends the label from signal_name_part, whose
 * switch covers only the Linux signals listed.
 */
#include "process/wait_status_text.hpp"

#include <csignal>
#include <cstdint>
#include <fmt/format.h>
#include <sys/wait.h>

namespace tarnwick::process {

// Each label carries its own leading space and parentheses, so callers put it straight after the
// number. An unlisted number gives an empty view, and the text then ends at the number. Every
// result views a string literal, so it stays valid after the call.
std::string_view signal_name_part(int signal) noexcept {
    switch (signal) {
        case SIGHUP: return " (SIGHUP)";
        case SIGINT: return " (SIGINT)";
        case SIGQUIT: return " (SIGQUIT)";
        case SIGILL: return " (SIGILL)";
        case SIGTRAP: return " (SIGTRAP)";
        case SIGABRT: return " (SIGABRT)";
        case SIGBUS: return " (SIGBUS)";
        case SIGFPE: return " (SIGFPE)";
        case SIGKILL: return " (SIGKILL)";
        case SIGUSR1: return " (SIGUSR1)";
        case SIGSEGV: return " (SIGSEGV)";
        case SIGUSR2: return " (SIGUSR2)";
        case SIGPIPE: return " (SIGPIPE)";
        case SIGALRM: return " (SIGALRM)";
        case SIGTERM: return " (SIGTERM)";
        case SIGSTKFLT: return " (SIGSTKFLT)";
        case SIGCHLD: return " (SIGCHLD)";
        case SIGCONT: return " (SIGCONT)";
        case SIGSTOP: return " (SIGSTOP)";
        case SIGTSTP: return " (SIGTSTP)";
        case SIGTTIN: return " (SIGTTIN)";
        case SIGTTOU: return " (SIGTTOU)";
        case SIGURG: return " (SIGURG)";
        case SIGXCPU: return " (SIGXCPU)";
        case SIGXFSZ: return " (SIGXFSZ)";
        case SIGVTALRM: return " (SIGVTALRM)";
        case SIGPROF: return " (SIGPROF)";
        case SIGWINCH: return " (SIGWINCH)";
        case SIGPWR: return " (SIGPWR)";
        case SIGSYS: return " (SIGSYS)";
        default: return "";
    }
}

std::string wait_status_text(int status) {
    // The cases are tried in this order; a value that fits none (such as 0xff) is shown raw.
    if (WIFEXITED(status)) {
        // For example, a child that called exit(3) reads "exit status: 3".
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // A child killed by SIGKILL without a core reads "signal: 9 (SIGKILL)"; a core dump adds "
        // (core dumped)" after the name.
        return fmt::format("signal: {}{}{}", signal, signal_name_part(signal),
                           WCOREDUMP(status) ? " (core dumped)" : "");
    }
    if (WIFSTOPPED(status)) {
        const int signal = WSTOPSIG(status);
        // A stop status is not an end, and the text says so for the record that shows it.
        return fmt::format("stopped (not terminated) by signal: {}{}", signal, signal_name_part(signal));
    }
    if (WIFCONTINUED(status)) {
        return "continued (WIFCONTINUED)";
    }
    // Both forms show the same bits. The unsigned cast keeps a negative status from printing as a
    // signed hex number.
    return fmt::format("unrecognised wait status: {} {:#x}", status, static_cast<std::uint32_t>(status));
}

}  // namespace tarnwick::process
