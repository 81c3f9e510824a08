// Named namespaces: created by a thread of their own, opened by name, entered and left on the calling
// thread, removed; and the forwarding settings inside them.
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "config/config.hpp"
#include "netlink_test_support.hpp"
#include "networking/namespace_network.hpp"
#include "networking/namespace_network_forwarding.hpp"
#include "networking/netlink_operations.hpp"
#include "networking/netns.hpp"
#include "networking/sysctl.hpp"

namespace tarnwick::networking {
namespace {

using namespace tarnwick::networking::testing;
using Lines = std::vector<std::string>;

// Network namespace handles are compared by inode: two descriptors for the same namespace give the
// same st_ino. If fstat fails, the failure is recorded and the zeroed st_ino is still returned.
ino_t inode_of(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

bool mounted_at(const std::string& path) {
    // Each mountinfo line holds the mount point between spaces. Searching for " path " means
    // "/run/netns/tw-a" does not match a line for "/run/netns/tw-ab".
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        if (line.find(" " + path + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives the inline text of an Error thrown by fn, or an empty string when fn returns normally.
// Exceptions of any other type pass through.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& error) {
        return error.inline_text();
    }
    return "";
}

TEST(NamedNamespaceTest, CreatesOpensAndRemoves) {
    // Taken before create, so the check below shows that creating a namespace leaves the calling
    // thread where it was.
    const auto own = thread_namespace();
    const auto created = NamedNamespace::create("tw-a");
    EXPECT_EQ(thread_namespace(), own);
    // The handle reports its path under /var/run/netns, while the mount and listing checks look
    // under /run/netns.
    EXPECT_EQ(created.path(), "/var/run/netns/tw-a");
    EXPECT_NE(inode_of(created.fd()), own);
    EXPECT_TRUE(mounted_at("/run/netns/tw-a"));
    EXPECT_EQ(lines(run_ip({"netns", "list"})), (Lines{"tw-a"}));

    const auto opened = NamedNamespace::open("tw-a");
    EXPECT_EQ(inode_of(opened.fd()), inode_of(created.fd()));
    // A second create of a name that still exists fails with the EEXIST text instead of reusing
    // the namespace.
    EXPECT_EQ(error_of([] { NamedNamespace::create("tw-a"); }), "File exists (os error 17)");

    // Once removed, both a fresh open and a repeated removal fail with ENOENT, so removal does not
    // succeed silently twice.
    remove_named_namespace(created.path());
    EXPECT_FALSE(mounted_at("/run/netns/tw-a"));
    EXPECT_TRUE(files_in("/run/netns").empty());
    EXPECT_EQ(error_of([] { NamedNamespace::open("tw-a"); }), "No such file or directory (os error 2)");
    EXPECT_EQ(error_of([&] { remove_named_namespace(created.path()); }), "No such file or directory (os error 2)");
}

TEST(NamedNamespaceTest, RemovesAFileWhoseMountIsGone) {
    // O_EXCL makes a plain empty file with no namespace mounted on it, as a stale entry would be.
    // Removal must still delete it and leave the directory empty.
    const int fd = ::open("/run/netns/tw-stale", O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    remove_named_namespace(named_namespace_path("tw-stale"));
    EXPECT_TRUE(files_in("/run/netns").empty());
}

TEST(NamedNamespaceTest, RefusesNamesOutsideItsDirectory) {
    // Empty, "." and "..", and any name with a slash are refused. The error text repeats the name
    // as given.
    for (const char* name : {"", ".", "..", "a/b", "../etc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of([&] { named_namespace_path(name); }), std::string("invalid namespace name ") + name);
    }
    // The explicit length keeps the embedded NUL. The expected message is the 23 characters of
    // "invalid namespace name " plus the 3 of the name, 26 in all.
    EXPECT_EQ(error_of([] { named_namespace_path(std::string("a\0b", 3)); }),
              std::string("invalid namespace name a\0b", 26));
}

TEST(NamedNamespaceTest, EntryMovesTheThreadAndBack) {
    const auto own = thread_namespace();
    const auto netns = NamedNamespace::create("tw-b");
    {
        // Construction moves the thread into the namespace, and destruction moves it back, as the
        // check after this block shows.
        const NamespaceEntry entry(netns.fd());
        EXPECT_TRUE(entry.switched());
        EXPECT_EQ(thread_namespace(), inode_of(netns.fd()));
        {
            // Already there: nothing changes, and leaving keeps the thread where it is.
            const NamespaceEntry again(netns.fd());
            // switched() is false when the thread is already in the target. Destroying this entry
            // must not move the thread, which the next check confirms.
            EXPECT_FALSE(again.switched());
        }
        EXPECT_EQ(thread_namespace(), inode_of(netns.fd()));
    }
    EXPECT_EQ(thread_namespace(), own);
    const int not_a_namespace = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A descriptor that is not a namespace is refused with EINVAL, and the thread's namespace is
    // unchanged afterwards.
    EXPECT_EQ(error_of([&] { NamespaceEntry entry(not_a_namespace); }), "Invalid argument (os error 22)");
    ::close(not_a_namespace);
    EXPECT_EQ(thread_namespace(), own);
}

// A socket belongs to the namespace it was made in, whatever thread later uses it.
TEST(NamedNamespaceTest, NamespaceHandleStaysInside) {
    boost::asio::io_context io;
    config::NamespaceConfig app;
    app.name = "alpha";
    app.index = 4;
    NamespaceNetwork network(app, NetlinkHandle::open(io.get_executor()));
    // Before setup there is no namespace to open a handle in, so this throws.
    EXPECT_EQ(error_of([&] { network.open_namespace_handle(io.get_executor()); }),
              "namespace object is not initialized");

    run_coroutine(io, network.setup());
    const auto own = thread_namespace();
    // The handle is opened without moving the calling thread. Links created through it appear
    // inside twns-4 and not on the host.
    const auto inside = network.open_namespace_handle(io.get_executor());
    EXPECT_EQ(thread_namespace(), own);
    run_coroutine(io, create_veth_pair(inside, "tst0", "tst1"));
    EXPECT_EQ(link_names(), (Lines{"lo", "twh4"}));
    EXPECT_EQ(link_names({"-n", "twns-4"}), (Lines{"lo", "tst0", "tst1", "twn4"}));
}

TEST(NamespaceForwardingTest, TurnsForwardingOnInsideOnly) {
    const auto netns = NamedNamespace::create("tw-c");
    // Both families are enabled by name for tw-c, then read back from inside through ip netns
    // exec.
    ensure_namespace_ipv4_forwarding(netns, "tw-c");
    ensure_namespace_ipv6_forwarding(netns, "tw-c");
    EXPECT_EQ(run_ip({"netns", "exec", "tw-c", "cat", "/proc/sys/net/ipv4/ip_forward"}), "1\n");
    EXPECT_EQ(run_ip({"netns", "exec", "tw-c", "cat", "/proc/sys/net/ipv6/conf/all/forwarding"}), "1\n");
    {
        const NamespaceEntry entry(netns.fd());
        // Inside the namespace forwarding is already on, so ensure_sysctl_enabled returns false.
        EXPECT_FALSE(ensure_sysctl_enabled("/proc/sys/net/ipv4/ip_forward"));
    }
    // The host's own setting was never touched.
    std::ifstream host("/proc/sys/net/ipv4/ip_forward");
    std::string value;
    host >> value;
    EXPECT_EQ(value, "0");
}

// A setting that already reads "1" is not written: here a write would fail.
TEST(NamespaceForwardingTest, LeavesAnEnabledSettingAlone) {
    const auto netns = NamedNamespace::create("tw-d");
    // tmpfs over /proc/sys/net replaces the real settings with plain files. Each one already says
    // 1, and the leading space in " 1\n" shows that surrounding whitespace still counts as
    // enabled.
    ASSERT_EQ(::mount("tmpfs", "/proc/sys/net", "tmpfs", 0, "mode=0755"), 0);
    for (const char* dir :
         {"/proc/sys/net/ipv4", "/proc/sys/net/ipv6", "/proc/sys/net/ipv6/conf", "/proc/sys/net/ipv6/conf/all"}) {
        ASSERT_EQ(::mkdir(dir, 0755), 0);
    }
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << " 1\n";
    std::ofstream("/proc/sys/net/ipv6/conf/all/forwarding") << "1\n";
    // After the read-only remount any write would fail, so no exception means neither setting was
    // written.
    ASSERT_EQ(::mount(nullptr, "/proc/sys/net", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_NO_THROW(ensure_namespace_ipv4_forwarding(netns, "tw-d"));
    EXPECT_NO_THROW(ensure_namespace_ipv6_forwarding(netns, "tw-d"));
    // A setting that does not exist fails with ENOENT instead of being treated as off.
    EXPECT_EQ(error_of([] { ensure_sysctl_enabled("/proc/sys/net/ipv4/missing"); }),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::networking
