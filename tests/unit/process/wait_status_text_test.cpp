// The text of an ended child's status, from the raw value waitpid gives.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/wait_status_text.hpp"

namespace tarnwick::process {
namespace {

// A stop has low byte 0x7f and the signal in bits 8 to 15; SIGSTOP (19) gives 0x137f.
constexpr int stopped_by(int signal) { return (signal << 8) | 0x7f; }

struct StatusCase {
    int status;
    const char* text;
};

// Exit codes sit in bits 8 to 15 over a zero low byte. Termination signals use the low 7 bits,
// with 0x80 marking a core dump. 0xffff means continued. Ptrace event bits above bit 16 do not
// change a stop's text. Negative values print their 32-bit hex form.
TEST(WaitStatusTextTest, EveryKindOfRawStatus) {
    const StatusCase cases[] = {
        {0, "exit status: 0"},
        {3 << 8, "exit status: 3"},
        {255 << 8, "exit status: 255"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGTERM, "signal: 15 (SIGTERM)"},
        {SIGHUP, "signal: 1 (SIGHUP)"},
        {SIGSYS, "signal: 31 (SIGSYS)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
        // Signals without a name here: SIGIO and the real-time ones.
        {29, "signal: 29"},
        {34, "signal: 34"},
        {64 | 0x80, "signal: 64 (core dumped)"},
        {stopped_by(SIGSTOP), "stopped (not terminated) by signal: 19 (SIGSTOP)"},
        {stopped_by(SIGTSTP), "stopped (not terminated) by signal: 20 (SIGTSTP)"},
        {stopped_by(SIGTRAP) | (PTRACE_EVENT_EXIT << 16), "stopped (not terminated) by signal: 5 (SIGTRAP)"},
        {stopped_by(40), "stopped (not terminated) by signal: 40"},
        {0xffff, "continued (WIFCONTINUED)"},
        // Low byte 0xff fits none of the kinds.
        {0xff, "unrecognised wait status: 255 0xff"},
        {0x1ff, "unrecognised wait status: 511 0x1ff"},
        {-1, "unrecognised wait status: -1 0xffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(wait_status_text(c.status), c.text);
    }
}

// The names are the C library's own, for every Linux signal but SIGIO; no other number has one.
TEST(WaitStatusTextTest, SignalNamesMatchTheCLibrary) {
    // Scanning past 64 checks that no number outside 1 to 31 gets a name. sigabbrev_np returns the
    // abbreviation without "SIG", hence the prefix built here.
    for (int signal = 0; signal <= 65; ++signal) {
        SCOPED_TRACE(signal);
        const bool named = signal >= 1 && signal <= 31 && signal != SIGIO;
        const char* abbreviation = named ? ::sigabbrev_np(signal) : nullptr;
        EXPECT_EQ(signal_name_part(signal), named ? std::string(" (SIG") + abbreviation + ")" : std::string());
    }
}

// The values the kernel really reports read as the table says.
TEST(WaitStatusTextTest, StatusesOfRealChildren) {
    // act runs in the parent on the forked child, and options go to the first waitpid.
    struct RealCase {
        const char* name;
        void (*act)(pid_t child);
        int options;
        const char* text;
    };
    const RealCase cases[] = {
        {"exit 7", [](pid_t) {}, 0, "exit status: 7"},
        {"killed", [](pid_t child) { ::kill(child, SIGKILL); }, 0, "signal: 9 (SIGKILL)"},
        {"stopped", [](pid_t child) { ::kill(child, SIGSTOP); }, WUNTRACED,
         "stopped (not terminated) by signal: 19 (SIGSTOP)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the exit case is told apart by its name: that child leaves at once with 7, and the
        // others wait for a signal.
        const bool exits = std::strcmp(c.name, "exit 7") == 0;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // _exit leaves the child without running the test framework's exit handlers in the copied
        // process.
        if (child == 0) {
            if (exits) {
                ::_exit(7);
            }
            // pause returns after any handled signal, so the loop keeps the child alive until the
            // parent's signal ends or stops it.
            for (;;) {
                ::pause();
            }
        }
        c.act(child);
        int status = 0;
        // Without WUNTRACED, the waitpid for a stopped child would block, since stops are reported
        // only with that option.
        ASSERT_EQ(::waitpid(child, &status, c.options), child);
        EXPECT_EQ(wait_status_text(status), c.text);
        // A stopped child would otherwise be left behind. It is resumed and its WCONTINUED report
        // is checked, then it is killed and reaped.
        if (WIFSTOPPED(status)) {
            ::kill(child, SIGCONT);
            ASSERT_EQ(::waitpid(child, &status, WCONTINUED), child);
            EXPECT_EQ(wait_status_text(status), "continued (WIFCONTINUED)");
            ::kill(child, SIGKILL);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
    }
}

}  // namespace
}  // namespace tarnwick::process
