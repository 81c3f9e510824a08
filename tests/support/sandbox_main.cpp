// Entry of every test binary that touches the network stack. Before any test runs, the process moves
// into a throwaway network, mount and PID namespace: a private /run/netns, a fresh /sys for it, and
// loopback up. Nothing a test creates can reach or outlive the machine's own namespaces, and every
// process a test leaves behind dies with the namespace's first process.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/escaped_exceptions.hpp"

namespace {

constexpr int kSkipStatus = 77;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

void bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        die("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        die("SIOCGIFFLAGS lo");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        die("SIOCSIFFLAGS lo");
    }
    ::close(fd);
}

void enter_sandbox() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
        die("unshare");
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        die("make / private");
    }
    ::mkdir("/run/netns", 0755);
    if (::mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755") != 0) {
        die("mount /run/netns");
    }
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        die("mount /sys");
    }
    bring_loopback_up();
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "sandbox: needs root, skipped\n");
        return kSkipStatus;
    }
    enter_sandbox();
    // The PID namespace applies to children: the tests run in a child that is its first process.
    const pid_t child = ::fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            die("mount /proc");
        }
        ::testing::InitGoogleTest(&argc, argv);
        tarnwick::testing::watch_for_escaped_exceptions();
        std::exit(RUN_ALL_TESTS());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid");
        }
    }
    // The /proc mounted for the child does not show this process, so the leak checker's exit hooks
    // cannot work here; the child ran them already.
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
